// Writes a site of the given size into a fresh data directory through the
// store: a website of PAGES pages, among them a list page of 20 articles
// and the articles' detail page, and a collection "articles" of ENTRIES
// entries with a feed, a few thousand rows per transaction.
// Usage: bench_scale_gen DATA_DIR PAGES ENTRIES
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_store.h"
#include "store/collections.h"
#include "store/pages.h"
#include "store/sites.h"

namespace {

using namespace kr;
constexpr int kRowsPerTx = 5000;

// A year of dates, a few entries a day, so that sorts by date meet ties.
std::string dateOf(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "2024-%02d-%02d", 1 + (i / 28) % 12, 1 + i % 28);
  return buf;
}

std::string entryData(int i) {
  return R"({"title":"Article )" + std::to_string(i) + R"(","slug":"article-)" + std::to_string(i) +
         R"(","date":")" + dateOf(i) + R"(","rank":)" + std::to_string(i % 100) +
         R"(,"body":"Some words of article )" + std::to_string(i) +
         R"(, long enough to look like a summary of a real entry, with a second sentence after it."})";
}

store::Page page(int64_t parent, std::string slug, std::string html) {
  store::Page p;
  p.ParentID = parent;
  p.Title = slug;
  p.Slug = std::move(slug);
  p.HTML = std::move(html);
  p.Published = true;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DATA_DIR PAGES ENTRIES\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int pages = atoi(argv[2]), entries = atoi(argv[3]);
  std::filesystem::create_directories(dir);
  auto st = must(store::Store::Open((dir / "korvane.db").string()));
  auto site = must(store::CreateSite(*st, "Bench", "bench.example"));

  store::Page list = page(site.ID, "articles",
                          R"(<ul>{% for a in data("articles", "limit", 20) %}<li>{{ a.title }}</li>{% endfor %}</ul>)");
  must(store::CreatePage(*st, list));
  store::Page detail = page(site.ID, "article", R"({% with a=item("articles", "slug", route.slug) %}<h1>{{ a.title }}</h1><p>{{ a.body }}</p>{% endwith %})");
  detail.CatchAll = true;
  must(store::CreatePage(*st, detail));
  for (int done = 2; done < pages;) {
    must(st->WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
      for (int n = 0; n < kRowsPerTx && done < pages; ++n, ++done) {
        store::Page p = page(site.ID, "page-" + std::to_string(done), "<p>Page " + std::to_string(done) + "</p>");
        if (auto r = store::CreatePage(tx, p); !r) return r;
      }
      return {};
    }));
  }

  store::Collection c;
  c.Slug = "articles";
  c.Name = "Articles";
  c.PublicAPI = true;
  c.DetailPageID = detail.ID;
  c.DetailField = "slug";
  c.Fields = {{"title", "", "text"}, {"slug", "", "text"}, {"date", "", "date"}, {"rank", "", "number"},
              {"body", "", "textarea"}};
  store::CollectionFeed feed;
  feed.Enabled = true;
  feed.TitleField = "title";
  feed.DateField = "date";
  feed.SummaryField = "body";
  c.Feed = feed;
  must(store::CreateCollection(*st, c));
  for (int done = 0; done < entries;) {
    std::vector<store::Item> batch;
    for (int n = 0; n < kRowsPerTx && done < entries; ++n, ++done) {
      store::Item it;
      it.Data = entryData(done);
      it.Published = done % 10 != 9;
      batch.push_back(std::move(it));
    }
    must(store::CreateItems(*st, c.ID, batch));
  }
  printf("%s: %d pages, %d entries\n", dir.c_str(), pages, entries);
  return 0;
}
