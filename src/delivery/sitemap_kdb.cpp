/*
 * Connects the sitemap sources to the database service by installing three functions: one resolves
 * a table, one reads its column types and one lists its records. A caller resolves first, because
 * the KDBTable it gets back carries the connection name and table id that the other two need.
 * Nothing is kept between calls, and an error at any step is passed on to the caller.
 */
#include "delivery/sitemap_kdb.h"

#include "connectors/kdb.h"
#include "connectors/services_api.h"

namespace kr::delivery {

void FillKDBLoaders(SitemapLoaders& l, std::function<connectors::ServicesAPI*()> services) {
  // Holds its own copy of the provider, because the installed functions run after FillKDBLoaders
  // has returned.
  auto conn = [services](std::string_view name) { return services()->kdb().kdbConn(name); };
  auto byID = [](const KDBTable& t) {
    connectors::KDBTable out;
    out.ID = t.ID;
    return out;
  };
  l.ResolveTable = [services, conn](const Context& ctx, std::string_view connection,
                                    std::string_view table) -> Result<KDBTable> {
    auto c = conn(connection);
    if (!c) return Fail(c.error());
    auto t = services()->kdb().kdbResolveTable(ctx, *c, table);
    if (!t) return Fail(t.error());
    return KDBTable{std::string(connection), t->ID};
  };
  l.ColumnTypes = [services, conn, byID](const Context& ctx,
                                         const KDBTable& t) -> Result<std::map<std::string, std::string>> {
    auto c = conn(t.Connection);
    if (!c) return Fail(c.error());
    auto info = services()->kdb().kdbTableInfo(ctx, *c, byID(t));
    if (!info) return Fail(info.error());
    return connectors::kdbColumnTypes(**info);
  };
  l.List = [services, conn, byID](const Context& ctx, const KDBTable& t,
                                  const KDBQuery& q) -> Result<boost::json::value> {
    auto c = conn(t.Connection);
    if (!c) return Fail(c.error());
    connectors::KDBQuery kq;
    // Null means no filter, so the connector's query then keeps its default Where.
    if (!q.Where.is_null()) kq.Where = q.Where;
    kq.Sort = q.Sort;
    kq.View = q.View;
    kq.All = q.All;
    kq.Max = q.Max;
    kq.Fields = q.Fields;
    return services()->kdb().kdbList(ctx, *c, byID(t), kq);
  };
}

}  // namespace kr::delivery
