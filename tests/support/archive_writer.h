// Builds zip and gzip-compressed tar archives for tests, member by member, so
// that tests can write names and links no archiving tool would produce.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelmarin::testing {

struct TestMember {
  enum class Kind { File, Directory, Symlink, Hardlink, Fifo };
  TestMember(std::string name_, std::string content_ = "", Kind kind_ = Kind::File, std::string link_ = "",
             int mode_ = 0644)
      : name(std::move(name_)),
        content(std::move(content_)),
        kind(kind_),
        link(std::move(link_)),
        mode(mode_) {}
  std::string name;
  std::string content;  // for File
  Kind kind = Kind::File;
  std::string link;  // for Symlink and Hardlink: the target
  int mode = 0644;
};

// Writes `members` in order to `path`: a zip archive when `zip`, else a
// gzip-compressed tar archive. Throws std::runtime_error on failure.
void write_archive(const std::filesystem::path& path, bool zip, const std::vector<TestMember>& members);

}  // namespace kelmarin::testing
