// The body of a function node: msg.payload.items holds 1000 orders.
const items = msg.payload.items;
const open = items
  .filter((it) => it.status !== "cancelled" && it.qty > 0)
  .map((it) => ({
    id: it.id,
    customer: it.customer.trim().toLowerCase(),
    total: Math.round(it.qty * it.price * 100) / 100,
    tags: it.tags.filter((t) => t.length > 2).map((t) => t.toUpperCase()),
  }));
const copy = JSON.parse(JSON.stringify(open));
let lines = "";
for (const o of copy) lines += `${o.id};${o.customer};${o.total.toFixed(2)};${o.tags.join("|")}\n`;
const byCustomer = {};
for (const o of copy) byCustomer[o.customer] = (byCustomer[o.customer] || 0) + o.total;
return { payload: { count: copy.length, csvBytes: lines.length, top: Object.keys(byCustomer).sort().slice(0, 5) } };
