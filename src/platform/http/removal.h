// Downloads made for one answer: the file an answer sends (WriteFile) is
// removed once the server has opened it for the send, or has decided not to
// send it. The open descriptor keeps the bytes for the send.
//
//   http::ServeFile(w, r, bundle);
//   if (w.HasFile()) http::RemoveWhenSent(bundle); else ::unlink(bundle.c_str());
#pragma once

#include <string>

namespace veltrane::http {

// Marks `path` for removal at the send of the answer that carries it.
void RemoveWhenSent(const std::string& path);
// Removes the mark of `path`; true when it was marked (the server then
// unlinks the file; tests check the mark).
bool TakeRemoval(const std::string& path);

}  // namespace veltrane::http
