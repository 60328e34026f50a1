// The all-log sequence of an enclosure-services device (vendor operation
// E6h, page 06h): initiate, read the bundle's size, then read the bundle
// chunk by chunk. The device hands out the next chunk on every read.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::element::controller::alllog::scsi {

inline constexpr std::string_view sgRawCmd = "sg_raw";
inline constexpr std::size_t kChunkSize = 4096;

// The waits of the sequence go through the sleeper (tests record them).
using Sleeper = std::function<void(std::chrono::seconds)>;
void SetSleeper(Sleeper s);  // none: the real wait

// Receives each chunk, exactly the chunk's length.
using Sink = std::function<Error(std::string_view)>;

// Runs the sequence with `command` (sg_raw) on `handle`. Locally each chunk
// is written by the tool to "temp_log" in `workDir` and read back from
// there; on an exec host the chunk comes from the tool's standard output.
// Size reads: 6 tries 20 s apart; chunk reads: 6 failures in a row 10 s
// apart end the sequence. A size answer shorter than 4 bytes, a chunk file
// that cannot be opened or read, or a sink failure end it with return code 1.
logx::CmdError sgCommand(std::string_view command, const std::string& handle, const logx::ExecSource& runner,
                         const std::string& workDir, const Sink& sink);

}  // namespace veltrane::element::controller::alllog::scsi
