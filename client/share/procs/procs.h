// Process control for the client's children: the engines that must end with the client,
// ending a whole process tree, telling whether a process ID still runs the node program,
// and a free loopback port for a child to listen on.
#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "platform/process.h"

namespace velmor {

// The port freePort answers when no listener can be opened.
inline constexpr int kFallbackPort = 18101;

// Starts an engine that must not outlive the client: Linux cannot put a running process
// into a kill-on-close group, so the engine is started with the parent-death signal set
// (it is killed when the client ends, even by force) in a process group of its own.
base::Result<platform::Process> spawnEngine(platform::SpawnOptions opts);

// Ties a started engine to the client's lifetime. On Linux spawnEngine has done that
// already; this checks that the handle holds a started process.
base::Status attachEngine(const platform::Process* cmd);

// Kills the process and all its descendants at once; a pid of no live process does
// nothing. Never fails outward.
void killTree(pid_t pid);

// Whether the process runs the node program: its executable's file name (not the folders
// above it), lower-cased, contains "dravok". False on any doubt.
bool isDravok(pid_t pid);

// A loopback port that was free a moment ago, or kFallbackPort.
int freePort();

}  // namespace velmor
