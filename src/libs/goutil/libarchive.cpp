// The functions of libarchive the tar writers call, opened on first use
// (see platform/dynlib/dynlib.h).
#include <archive.h>
#include <archive_entry.h>

#include "platform/dynlib/dynlib.h"

namespace {

// One Library object serves all wrappers below; as a function-local static it is constructed once,
// even when several threads make the first call.
veltrane::dynlib::Library& Archive() {
  static veltrane::dynlib::Library lib(VELTRANE_SONAME_ARCHIVE);
  return lib;
}

}  // namespace

extern "C" {

// The wrappers carry libarchive's own names and signatures with C linkage, so code such as
// goutil::Tar calls them through the ordinary headers and needs no knowledge of the loading.
struct archive* archive_write_new(void) { return DYNLIB_CALL(Archive(), archive_write_new)(); }
int archive_write_add_filter_gzip(struct archive* a) { return DYNLIB_CALL(Archive(), archive_write_add_filter_gzip)(a); }
int archive_write_set_format_pax_restricted(struct archive* a) {
  return DYNLIB_CALL(Archive(), archive_write_set_format_pax_restricted)(a);
}
int archive_write_open_fd(struct archive* a, int fd) { return DYNLIB_CALL(Archive(), archive_write_open_fd)(a, fd); }
int archive_write_header(struct archive* a, struct archive_entry* e) {
  return DYNLIB_CALL(Archive(), archive_write_header)(a, e);
}
// Returns a byte count rather than a status code; goutil::Tar compares it with the length it
// passed.
la_ssize_t archive_write_data(struct archive* a, const void* buf, size_t n) {
  return DYNLIB_CALL(Archive(), archive_write_data)(a, buf, n);
}
int archive_write_close(struct archive* a) { return DYNLIB_CALL(Archive(), archive_write_close)(a); }
int archive_write_free(struct archive* a) { return DYNLIB_CALL(Archive(), archive_write_free)(a); }
// The text belongs to the archive object, so it must be used or copied before archive_write_free.
// It can be null, which callers have to check.
const char* archive_error_string(struct archive* a) { return DYNLIB_CALL(Archive(), archive_error_string)(a); }

struct archive_entry* archive_entry_new(void) { return DYNLIB_CALL(Archive(), archive_entry_new)(); }
void archive_entry_free(struct archive_entry* e) { DYNLIB_CALL(Archive(), archive_entry_free)(e); }
void archive_entry_copy_stat(struct archive_entry* e, const struct stat* st) {
  DYNLIB_CALL(Archive(), archive_entry_copy_stat)(e, st);
}
// This and the time, permission and size setters below describe an entry field by field, without a
// struct stat to copy from.
void archive_entry_set_filetype(struct archive_entry* e, unsigned int type) {
  DYNLIB_CALL(Archive(), archive_entry_set_filetype)(e, type);
}
void archive_entry_set_mtime(struct archive_entry* e, time_t sec, long nsec) {
  DYNLIB_CALL(Archive(), archive_entry_set_mtime)(e, sec, nsec);
}
void archive_entry_set_pathname(struct archive_entry* e, const char* name) {
  DYNLIB_CALL(Archive(), archive_entry_set_pathname)(e, name);
}
// The parameter type is the header's own macro, so that this definition matches the declaration
// there.
void archive_entry_set_perm(struct archive_entry* e, __LA_MODE_T perm) {
  DYNLIB_CALL(Archive(), archive_entry_set_perm)(e, perm);
}
void archive_entry_set_size(struct archive_entry* e, la_int64_t size) {
  DYNLIB_CALL(Archive(), archive_entry_set_size)(e, size);
}

}  // extern "C"
