// Runs the function node's body from the given file the given number of
// times in Node.js, the message crossing as JSON text as it does in a flow,
// after the given number of untimed runs.
const fs = require("fs");
const [file, runs, msgFile, warm] = process.argv.slice(2);
const code = fs.readFileSync(file, "utf8");
const msgText = fs.readFileSync(msgFile, "utf8");
const fn = new Function("msg", '"use strict";' + code);
let last = "";
for (let i = 0; i < Number(warm || 0); i++) last = JSON.stringify(fn(JSON.parse(msgText)));
const t0 = process.hrtime.bigint();
for (let i = 0; i < Number(runs); i++) last = JSON.stringify(fn(JSON.parse(msgText)));
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
console.log(`node_ms=${ms.toFixed(1)}`);
console.log(`node_result=${last}`);
