/*
 * Drives a libarchive writer from format choice to close, turning each member into a header and,
 * for a non-empty File, a body. Both handles sit in unique_ptrs, so a throw midway still frees
 * them.
 */
#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace kelmarin::testing {

void write_archive(const std::filesystem::path& path, bool zip, const std::vector<TestMember>& members) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  if (archive_write_open_filename(a.get(), path.string().c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& m : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), m.name.c_str());
    // A fixed time keeps the clock out of the archive's contents.
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (m.kind) {
      case TestMember::Kind::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The size must be known before the header is written, because in tar the header precedes
        // the data.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size()));
        break;
      case TestMember::Kind::Directory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case TestMember::Kind::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), m.link.c_str());
        break;
      case TestMember::Kind::Fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
      case TestMember::Kind::Hardlink:
        // A hard link is a regular-file entry naming an earlier path; it carries no size or body
        // here.
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), m.link.c_str());
        break;
    }
    archive_entry_set_perm(e.get(), static_cast<mode_t>(m.mode));
    // Error codes are negative: ARCHIVE_WARN (-20) passes, while ARCHIVE_FAILED (-25) and
    // ARCHIVE_FATAL (-30) throw.
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
      throw std::runtime_error(archive_error_string(a.get()));
    if (m.kind == TestMember::Kind::File && !m.content.empty()) {
      archive_write_data(a.get(), m.content.data(), m.content.size());
    }
  }
  // Closing writes the archive's trailer; done explicitly because the deleter would discard a
  // failure.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
}

}  // namespace kelmarin::testing
