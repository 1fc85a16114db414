/*
 * Runs the built quorvel-peer binary as a user would, through shell commands, and checks its exit
 * status and output. Each test keeps its key files in a temporary folder of its own. The tests
 * cover the key file, an echo exchange between two processes, and wrong arguments. The helpers
 * capture standard output only, so a test that looks for an error message adds 2>&1 to its
 * command.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/sys/bounded_wait.hpp"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-peer-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

struct Output {
  int status;
  std::string text;
};

// Reads until the command closes its output, then collects the exit code. The status is -1 when
// the shell could not be started or ended by a signal, which no exit code can equal.
Output run_shell(const std::string& command) {
  Output out{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.text.append(buffer, n);
  int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Gives the beginning of a shell command; callers append further options, the subcommand and
// redirections.
std::string peer(const fs::path& key) {
  return std::string(QUORVEL_PEER_BINARY) + " --key " + key.string();
}

TEST(QuorvelPeer, IdCreatesAPrivateKeyFileOnceAndPrintsTheSameIdentifierEveryTime) {
  TempFolder folder;
  auto key = folder.path / "peer.key";
  auto first = run_shell(peer(key) + " id");
  ASSERT_EQ(first.status, 0);
  // 64 hexadecimal digits and a newline. The next check finds the first other character at index
  // 64, which is that newline.
  ASSERT_EQ(first.text.size(), 65u);
  EXPECT_EQ(first.text.find_first_not_of("0123456789abcdef"), 64u);
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The mask keeps the nine permission bits: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(info.st_size, 32);
  // The second run finds the file already there, so equal output shows that the key was read again
  // and not replaced.
  EXPECT_EQ(run_shell(peer(key) + " id").text, first.text);
}

TEST(QuorvelPeer, AKeyFileOfAnotherSizeIsRefused) {
  TempFolder folder;
  auto key = folder.path / "short.key";
  // Nine bytes instead of 32. The temporary stream closes at the end of the statement, so the text
  // is on disk before the peer runs.
  std::ofstream(key) << "not a key";
  auto out = run_shell(peer(key) + " id 2>&1");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.text.find("does not hold a 32-byte key"), std::string::npos) << out.text;
}

TEST(QuorvelPeer, CatSendsStandardInputOnAStreamAndPrintsTheEchoServersReply) {
  TempFolder folder;
  auto server_key = folder.path / "server.key";
  // The server's standard output goes through this pipe, because its identifier and port are known
  // only once it has printed them.
  int from_server[2];
  ASSERT_EQ(::pipe(from_server), 0);
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(from_server[1], STDOUT_FILENO);
    ::close(from_server[0]);
    ::execl(QUORVEL_PEER_BINARY, QUORVEL_PEER_BINARY, "--key", server_key.c_str(), "serve-echo",
            nullptr);
    ::_exit(127);
  }
  ::close(from_server[1]);
  // The parent has closed its copy of the write end, so if the server dies early the reading loop
  // ends at end of file instead of waiting forever.
  FILE* lines = ::fdopen(from_server[0], "r");
  std::string id;
  std::string port;
  char line[256];
  while ((id.empty() || port.empty()) && std::fgets(line, sizeof(line), lines)) {
    std::string text(line);
    if (text.rfind("endpoint ", 0) == 0) id = text.substr(9, 64);
    if (text.rfind("bound 0.0.0.0:", 0) == 0) port = text.substr(14, text.find('\n') - 14);
  }
  ASSERT_EQ(id.size(), 64u);
  ASSERT_FALSE(port.empty());

  auto input = folder.path / "input";
  std::string payload;
  // This makes 208890 bytes, far more than one 4096-byte read, so the comparison also covers order
  // and completeness across many pieces. The numbered lines make a lost or repeated part visible.
  for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i) + "\n";
  std::ofstream(input) << payload;
  auto out = run_shell(peer(folder.path / "client.key") + " --host " + id +
                       " --addr 127.0.0.1:" + port + " cat < " + input.string());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.text, payload);

  // Dialling with a key that is not the server's fails the handshake.
  auto wrong = run_shell(peer(folder.path / "client.key") + " --host " + std::string(64, 'a') +
                         " --addr 127.0.0.1:" + port + " cat < /dev/null 2>&1");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.text.find("not the key of the endpoint that was dialled"), std::string::npos)
      << wrong.text;

  ::kill(server, SIGTERM);
  // The server is collected within a time limit, so it neither stays behind nor blocks the test if
  // it ignores the signal.
  quorvel::sys::testing::wait_child_within(server, "the serving quorvel-peer's exit on SIGTERM");
  std::fclose(lines);
}

TEST(QuorvelPeer, MalformedSubcommandArgumentsAreUsageErrorsBeforeAnyDial) {
  TempFolder folder;
  // The key, host and address are all well formed, so the only thing wrong in each command is the
  // arguments appended to it.
  const std::string dial =
      peer(folder.path / "client.key") + " --host " + std::string(64, 'a') + " --addr 127.0.0.1:9 ";
  const char* cases[] = {
      "rpc",                    // no method
      "rpc --timeout-ms 100",   // an option is not the method
      "rpc Ping null extra",    // at most a method and a body
      "rpc Ping --timeout-ms",  // a value is missing
      "rpc Ping --timeout-ms soon",
      "pair",  // the invitation is required
      "pair --name phone",
      "pair --invitation",       // a value is missing
      "pair --invitation '{}'",  // no session or token in it
      "pair stray --invitation '{\"session_id\":\"s\",\"token\":\"t\"}'",
      "hold extra",             // hold takes no arguments
      "flood --streams 0",      // at least one stream
      "flood --streams",        // a value is missing
      "flood --requests many",  // counts are decimal digits
      "flood --requests -1",
      "flood --wait-ms 1s",
      "flood --bogus 1",
  };
  for (const char* arguments : cases) {
    auto out = run_shell(dial + arguments + " 2>&1 < /dev/null");
    // Status 2 is kept for usage errors, while a failed connection gives 1, so this also shows
    // that the arguments were refused before dialling.
    EXPECT_EQ(out.status, 2) << arguments << ": " << out.text;
    EXPECT_NE(out.text.find("usage:"), std::string::npos) << arguments;
  }
}

}  // namespace
