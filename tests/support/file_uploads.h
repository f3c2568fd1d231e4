// Files for upload tests (images made on the spot, small GIF, SVG and PDF
// bodies) and a multipart upload over real HTTP, shared by the tests of the
// media library and the server's.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/image.h"
#include "store/files.h"
#include "support/api_calls.h"
#include "util/json_reader.h"

namespace kr::test {

inline std::string image(int w, int h, bool png) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.assign(size_t(w) * h * 4, 200);
  auto enc = png ? media::EncodePNG(img) : media::EncodeJPEG(img, 80);
  EXPECT_TRUE(enc);
  return enc ? *enc : "";
}

inline const std::string kGIF = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                                            "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                                            43);
inline const std::string kSVG = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"></svg>)";
inline const std::string kPDF = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";

// One form part: a field, or a file whose bytes are given or generated.
struct Part {
  std::string name, value, filename;
  int64_t generated = -1;  // bytes of 'x' made while sending
};
inline Part field(std::string n, std::string v) { return {std::move(n), std::move(v), "", -1}; }
inline Part file(std::string fn, std::string data) { return {"file", std::move(data), std::move(fn), -1}; }
inline Part bigFile(std::string fn, int64_t n) { return {"file", "", std::move(fn), n}; }

// Sends `parts` as one multipart POST to the loopback port with a bearer
// token, as a browser uploads.
inline Answer uploadParts(int port, const std::string& token, const std::vector<Part>& parts,
                          const std::string& path = "/api/v1/files") {
  struct Gen {
    int64_t left;
  };
  std::vector<std::unique_ptr<Gen>> gens;
  CURL* c = curl_easy_init();
  curl_mime* mime = curl_mime_init(c);
  for (const auto& p : parts) {
    curl_mimepart* mp = curl_mime_addpart(mime);
    curl_mime_name(mp, p.name.c_str());
    if (!p.filename.empty()) curl_mime_filename(mp, p.filename.c_str());
    if (p.generated < 0) {
      curl_mime_data(mp, p.value.data(), p.value.size());
      continue;
    }
    gens.push_back(std::make_unique<Gen>(Gen{p.generated}));
    curl_mime_data_cb(
        mp, p.generated,
        +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
          auto* g = static_cast<Gen*>(ud);
          size_t k = std::min<int64_t>(int64_t(size * n), g->left);
          std::memset(buf, 'x', k);
          g->left -= int64_t(k);
          return k;
        },
        nullptr, nullptr, gens.back().get());
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* hdr = curl_slist_append(nullptr, auth.c_str());
  Answer a;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  a.status = int(status);
  curl_slist_free_all(hdr);
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  return a;
}

// Uploads to a fixture's loopback port as its write token, and the stored
// rows of what came back (Base gives listener_, writeToken_ and store_).
template <class Base>
class UploadCalls : public Base {
 protected:
  Answer upload(const std::vector<Part>& parts, const std::string& path = "/api/v1/files") {
    return uploadParts(this->listener_->Port(), this->writeToken_, parts, path);
  }
  store::File stored(int64_t id) {
    auto f = store::GetFile(*this->store_, id);
    EXPECT_TRUE(f) << id;
    return f ? *f : store::File{};
  }
  // The ids of an answer's array of files, in order.
  static std::vector<int64_t> ids(const std::string& body) {
    std::vector<int64_t> out;
    auto doc = JSONDoc::Parse(body);
    if (!doc) return out;
    for (size_t i = 0; i < doc->Root().Size(); ++i) out.push_back(doc->Root().Item(i).Find("id")->AsInt());
    return out;
  }
};

}  // namespace kr::test
