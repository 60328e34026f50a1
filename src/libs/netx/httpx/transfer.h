// Moving files between a client and the device: request bodies, multipart
// uploads, deletion and tar.gz downloads. On failure each operation has
// already answered the client; the caller only returns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::netx::httpx {

// The body limit of the JSON resources: their documents are parsed whole,
// into trees many times larger than their text, and the largest a client
// sends (a group of 1,024 members) is some 40 KB. The header gate refuses a
// longer body that is no multipart form (an upload) with 413 before it is
// read, and a chunked one once it grows past the limit.
inline constexpr uint64_t kJSONBodyBytes = uint64_t{4} << 20;

// Whether the request's body is a multipart form: an upload, which streams
// to a file under its route's own limits.
bool MultipartForm(const http::Request& r);

// The whole request body; the body can be read again afterwards. A request
// that carries no body at all (neither Content-Length nor Transfer-Encoding)
// and a read error answer 400 without a message; an empty body (length 0)
// is read as empty text. A body longer than kJSONBodyBytes (a multipart
// form the header gate let through) answers 413 and is not read.
Error GetBodyFromRequest(http::ResponseWriter& w, http::Request& r, std::string& body);

// Stores the file part `fileKey` of a multipart form at `filePath`, Base64-
// decoded when the part says "Content-Transfer-Encoding: base64". The bytes
// go to a temporary file beside `filePath` that replaces it only when the
// whole part was stored, so a failed upload leaves the previous file as it
// was. A new file gets `mode`; a replaced one keeps its mode.
// Answers: no such part or not a form 400 "Error POSTing file"; the file
// cannot be created 403; copying or decoding fails 500.
// The body is read in pieces (`maxMemory` bounds nothing further here: the
// server already keeps large bodies in a spool file).
Error ProcessPost(http::ResponseWriter& w, http::Request& r, const std::string& filePath, int64_t maxMemory,
                  std::string_view fileKey, mode_t mode = 0644);

// Removes `filePath`. A missing file is returned as an error without an
// answer; a failed removal answers 500.
Error ProcessDeleteFile(http::ResponseWriter& w, const http::Request& r, const std::string& filePath);

// Packs `files` (missing ones skipped, each under its base name) into
// tarPath/returnedFileName, gzip-compressed when `compress`, and with
// `download` sends it as an attachment (ranges and time conditions
// honoured). A packing failure removes the archive and answers nothing.
Error TarAndDownload(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& files,
                     const std::string& returnedFileName, const std::string& tarPath, bool compress, bool download);

// A file answer (ServeFile, TarAndDownload) read into the answer's body, so
// that the file may be removed before the answer is sent. A file that can no
// longer be read turns the answer into a 500.
void KeepFileAnswerInMemory(http::ResponseWriter& w);

}  // namespace veltrane::netx::httpx
