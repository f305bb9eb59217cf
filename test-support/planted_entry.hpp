#pragma once
// Entries that are not regular files, planted where a program expects one of
// its own files (a named pipe, a socket, a device, a link), and a guard that
// turns a reader hung on a pipe into a test failure instead of a hung test.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace TolvarTest {

enum class PlantedKind { Fifo, Socket, ZeroDevice, LinkToFile };

// A name for test traces.
std::string PlantedKindName(PlantedKind kind);

// Creates an entry of kind at path (its folder created when missing); a link
// points at link_target. False when the system refuses to make one (a device
// needs the right to create device nodes).
bool Plant(PlantedKind kind, const std::filesystem::path& path, const std::filesystem::path& link_target = {});

// Runs action on a thread of its own. True when it ended within the hang
// limit; otherwise every reader waiting on one of the pipes in fifos is let
// go (a writer opens and closes the pipe, so the read sees its end), the
// action is awaited and false is returned. An exception of action is
// rethrown here.
bool EndsWithoutHanging(const std::function<void()>& action, const std::vector<std::filesystem::path>& fifos);

}  // namespace TolvarTest
