// The service context: what the running service shares between its parts,
// made by main before anything starts and kept until the process ends.
// Request handlers and background work reach it through what they were
// given; code without such a handle reads the context main installed.
#pragma once

#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "libs/osx/hostfacts.h"

namespace veltrane::global {

struct Context {
  // Where the service keeps its files.
  Paths paths;
  // What the service knows of the host it runs on: identity, memory,
  // operating system and BIOS, read at start-up.
  osx::HostFacts host;
  // The settings the parts share and the operation flags.
  Settings settings;
  // The HTTP and HTTPS servers and what they are made with.
  Servers servers;
};

// The context main installed (tests install their own). Reading it before
// one is installed is a programming error.
Context& Ctx();
// Makes `ctx` the installed context; it must outlive every reader.
void Install(Context* ctx);

}  // namespace veltrane::global
