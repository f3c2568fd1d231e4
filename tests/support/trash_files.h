// File rows made in a fixture's store and moved into the trash as the media
// library's delete does (Base gives store_).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/trash.h"
#include "store/files.h"
#include "store/trash.h"

namespace kr::test {

template <class Base>
class TrashFiles : public Base {
 protected:
  int64_t file(const std::string& path, bool priv) {
    store::File f;
    f.Name = "a.jpg";
    f.Path = path;
    f.Mime = "image/jpeg";
    f.Private = priv;
    EXPECT_TRUE(store::CreateFile(*this->store_, f));
    return f.ID;
  }
  // What the file delete of the media library does: trash, then the row.
  int64_t trashFile(int64_t id) {
    auto e = api::toTrash(*this->store_, "t", "file", id);
    EXPECT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(store::DeleteFile(*this->store_, id));
    return e ? e->ID : 0;
  }
};

}  // namespace kr::test
