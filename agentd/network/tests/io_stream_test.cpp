#include "agentd/network/io_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "agentd/process/errors.hpp"
#include "agentd/store/errors.hpp"

#include "agentd/network/flow_errors.hpp"
#include "agentd/network/frame_exchange.hpp"
#include "flow_fixture.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/sys/fd.hpp"
#include "quorvel/sys/syscall.hpp"

namespace agentd::network {
namespace {

using testing::Duplex;
using testing::FlowTest;
using wyr_protocol::Frame;
using namespace std::chrono_literals;
using wyr_protocol::IoChannel;
using wyr_protocol::IoFrame;
using wyr_protocol::IoResume;
using wyr_protocol::StreamOpen;

const std::string kOwner(64, 'a');
const std::string kViewer(64, 'b');

IoFrame stdin_frame(std::string data) {
  IoFrame frame;
  frame.data = std::move(data);
  return frame;
}

class IoStreamTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    quorvel::sys::ignore_sigpipe();
    // The tool exists before the daemon looks for its agents; each test rewrites its body.
    quorvel::sys::testing::write_fake_tool(bin_, "codex", kVerifiedCodexVersion);
    ASSERT_TRUE(daemon().store().grant(
        kOwner, "Phone", std::vector<std::string>{"approval", "session", "task", "view"}));
    ASSERT_TRUE(
        daemon().store().grant(kViewer, "Watch", std::vector<std::string>{"session", "view"}));
  }

  // Starts a fake codex agent owned by `device` that runs `body`.
  types::ProcessInfo start_agent(const std::string& body, const std::string& device = kOwner) {
    quorvel::sys::testing::write_fake_tool(bin_, "codex", kVerifiedCodexVersion, body);
    auto started = await(daemon().start_process(device, "op-" + std::to_string(++operations_),
                                                "codex", work_.string()));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return started ? *started : types::ProcessInfo{};
  }

  // How the device frames its input: as bytes, or as whole NDJSON records.
  enum class Input { bytes, records };

  std::future<Result<>> run(Duplex& stream, const types::ProcessInfo& process,
                            std::optional<IoResume> resume = std::nullopt,
                            Input input = Input::bytes, std::uint64_t cursor = 0,
                            std::uint32_t frame_limit = wyr_protocol::kMaxFrameBytes,
                            std::string device = kOwner) {
    StreamOpen open{3,      process.process_id, process.generation,
                    cursor, std::move(resume),  input == Input::records};
    return start(io_stream(stream.send, stream.receive, daemon_handle(), std::move(device),
                           std::move(open), frame_limit, clock_));
  }

  // The acknowledgement's lease.
  std::string lease(Duplex& stream) {
    auto frame = receive(stream);
    const auto* response = frame ? frame->get_if<wyr_protocol::RpcResponse>() : nullptr;
    if (!response) {
      ADD_FAILURE() << "no acknowledgement";
      return "";
    }
    EXPECT_EQ(response->rpc_id, "");
    EXPECT_EQ(response->error_code, "");
    auto body = quorvel::json::parse_strict(response->body_json);
    EXPECT_TRUE(body && body->is_object() && body->size() == 1 && (*body)["lease_id"].is_string())
        << response->body_json;
    return body ? (*body)["lease_id"].get<std::string>() : "";
  }

  IoFrame io(Duplex& stream) {
    auto frame = receive(stream);
    const auto* io = frame ? frame->get_if<IoFrame>() : nullptr;
    if (!io) {
      ADD_FAILURE() << "no I/O frame";
      return IoFrame{-1, "", 0, 0, 0, std::nullopt, 0};
    }
    return *io;
  }

  // Output frames until standard output holds `wanted` (or the exit frame or nothing comes).
  std::vector<IoFrame> output_until(Duplex& stream, const std::string& wanted) {
    std::vector<IoFrame> frames;
    std::string seen;
    while (seen.find(wanted) == std::string::npos) {
      auto frame = io(stream);
      if (frame.channel < 0) break;
      frames.push_back(frame);
      if (frame.channel == static_cast<int>(IoChannel::Exit)) break;
      if (frame.channel == static_cast<int>(IoChannel::Stdout)) seen += frame.data;
    }
    return frames;
  }

  Result<> finished(std::future<Result<>>& flow, std::chrono::milliseconds limit = 10s) {
    if (flow.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the flow did not end";
      return std::unexpected(TesselError::create("test", "still running"));
    }
    return flow.get();
  }

  int operations_ = 0;
};

std::string stdout_text(const std::vector<IoFrame>& frames) {
  std::string text;
  for (const auto& frame : frames) {
    if (frame.channel == static_cast<int>(IoChannel::Stdout)) text += frame.data;
  }
  return text;
}

TEST_F(IoStreamTest, EchoesInputResumesFromItsOffsetsAndEndsWithTheExitCode) {
  const auto process = start_agent(
      "echo first\nread x\necho \"got $x\"\nread y\necho second\nsleep 0.3\necho third\n"
      "read z\necho last\nexit 3\n");
  Duplex one;
  auto first_flow = run(one, process);
  const auto first_lease = lease(one);
  ASSERT_FALSE(first_lease.empty());
  auto frames = output_until(one, "first\n");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].channel, static_cast<int>(IoChannel::Stdout));  // offset 0: no notice
  EXPECT_EQ(frames[0].offset, 0u);
  send(one, stdin_frame("hello\n"));
  auto more = output_until(one, "got hello\n");
  frames.insert(frames.end(), more.begin(), more.end());
  send(one, stdin_frame("go\n"));
  more = output_until(one, "second\n");
  frames.insert(frames.end(), more.begin(), more.end());

  // The device goes away; the agent writes on meanwhile.
  one.device().finish();
  EXPECT_EQ(finished(first_flow).error(), input_stream_closed());
  const std::string before = stdout_text(frames);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].cursor, i + 1);

  Duplex two;
  auto second_flow = run(two, process, IoResume{before.size(), 0, first_lease});
  const auto second_lease = lease(two);
  EXPECT_NE(second_lease, first_lease);
  std::vector<IoFrame> rest;
  if (before.find("third\n") == std::string::npos) rest = output_until(two, "third\n");
  send(two, stdin_frame("end\n"));
  auto tail = output_until(two, "last\n");
  rest.insert(rest.end(), tail.begin(), tail.end());
  // The end is recorded after the drains' grace, on the manual clock.
  for (int i = 0; i < 20 && rest.back().channel != static_cast<int>(IoChannel::Exit); ++i) {
    clock_.advance(1s);
    if (auto frame = receive(two, 200ms)) rest.push_back(*frame->get_if<IoFrame>());
  }
  ASSERT_GE(rest.size(), 2u);
  for (const auto& frame : rest) EXPECT_NE(frame.channel, static_cast<int>(IoChannel::Loss));
  EXPECT_EQ(rest.front().offset, before.size());
  EXPECT_EQ(before + stdout_text(rest), "first\ngot hello\nsecond\nthird\nlast\n");
  EXPECT_EQ(rest.back(), (IoFrame{static_cast<int>(IoChannel::Exit), "", 0, 0, 0, 3, 0}));
  EXPECT_TRUE(finished(second_flow));
}

TEST_F(IoStreamTest, AResumeDeliversExactlyTheBytesFromItsOffsets) {
  const auto process = start_agent("printf 'abcdef'\nread x\n");
  Duplex one;
  auto first_flow = run(one, process);
  const auto first_lease = lease(one);
  output_until(one, "abcdef");
  one.device().finish();
  (void)finished(first_flow);

  // Resuming from offset 2 delivers exactly the bytes from 2 on, without a notice.
  Duplex two;
  auto second_flow = run(two, process, IoResume{2, 0, first_lease});
  lease(two);
  auto frames = output_until(two, "cdef");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().channel, static_cast<int>(IoChannel::Stdout));
  EXPECT_EQ(frames.front().offset, 2u);
  EXPECT_EQ(stdout_text(frames), "cdef");
  two.device().finish();
  (void)finished(second_flow);
}

// One output event of 8,192 bytes (a single write of a regular file's 8,192 bytes, which
// a pipe takes whole) under the smallest limit: chunks of 1,024 - 128 bytes.
TEST_F(IoStreamTest, ChunksFollowTheNegotiatedLimit) {
  quorvel::sys::testing::write_file(work_ / "output", std::string(8192, 'a'));
  const auto process = start_agent("dd if=output bs=8192 count=1 2>/dev/null\nread x\n");
  Duplex stream;
  auto flow = run(stream, process, std::nullopt, Input::bytes, 0, 1024);
  lease(stream);
  const auto frames = output_until(stream, std::string(8192, 'a'));
  ASSERT_EQ(frames.size(), 10u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].channel, static_cast<int>(IoChannel::Stdout));
    EXPECT_EQ(frames[i].data.size(), i < 9 ? 896u : 128u) << i;
    EXPECT_EQ(frames[i].offset, i * 896) << i;
    EXPECT_EQ(frames[i].cursor, i + 1) << i;
  }
  stream.device().finish();
  (void)finished(flow);
}

// The replay keeps the newest 4 MiB: a device reading an agent's 5 MiB from offset 0 is
// first told how much of which channel it lost, then gets the rest from there on.
TEST_F(IoStreamTest, ALossNoticeNamesTheGapItsChannelAndTheCursorBeforeTheChunks) {
  constexpr std::uint64_t kWritten = 5 * 1024 * 1024;
  const struct Case {
    const char* redirect;
    IoChannel channel;
  } cases[] = {{"", IoChannel::Stdout}, {" >&2", IoChannel::Stderr}};
  for (const auto& c : cases) {
    const auto process = start_agent("head -c " + std::to_string(kWritten) +
                                     " /dev/zero | tr '\\0' a" + c.redirect + "\nexit 0\n");
    // Once the end is recorded (after the drains), the replay holds all it will hold.
    ASSERT_TRUE(quorvel::sys::testing::eventually(
        [&] {
          std::lock_guard lock(daemon().hub().state_lock());
          for (const auto& info : daemon().processes_unlocked()) {
            if (info.process_id == process.process_id) return info.state == "exited";
          }
          return false;
        },
        20s));
    Duplex stream;
    auto flow = run(stream, process, IoResume{0, 0, "an earlier lease"});
    lease(stream);
    const auto notice = io(stream);
    EXPECT_EQ(notice.channel, static_cast<int>(IoChannel::Loss)) << c.redirect;
    EXPECT_EQ(notice.data, "");
    EXPECT_EQ(notice.cursor, 0u);
    EXPECT_GE(notice.lost_bytes, kWritten - 4 * 1024 * 1024);
    EXPECT_EQ(notice.offset, notice.lost_bytes);
    EXPECT_EQ(notice.exit_code, std::nullopt);
    EXPECT_EQ(notice.affected_channel, static_cast<int>(c.channel));
    std::uint64_t offset = notice.offset;
    std::uint64_t cursor = 0;
    for (;;) {
      const auto frame = io(stream);
      if (frame.channel != static_cast<int>(c.channel)) {
        EXPECT_EQ(frame.channel, static_cast<int>(IoChannel::Exit));
        break;
      }
      ASSERT_EQ(frame.offset, offset);
      ASSERT_EQ(frame.cursor, ++cursor);
      offset += frame.data.size();
    }
    EXPECT_EQ(offset, kWritten) << c.redirect;
    EXPECT_TRUE(finished(flow));
  }
}

TEST_F(IoStreamTest, ABurstOfOutputArrivesWholeAndInOrderBeforeTheExitFrame) {
  // Far more output than one write of the stream carries, written faster than the device
  // reads, yet all of it within the replay: every byte must arrive once, in order.
  const auto process = start_agent("seq 1 300000\nexit 4\n");
  Duplex stream;
  auto flow = run(stream, process);
  lease(stream);
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
  std::string text;
  std::uint64_t cursor = 0;
  std::optional<IoFrame> exit;
  for (;;) {
    auto frame = io(stream);
    if (frame.channel < 0) break;
    if (frame.channel == static_cast<int>(IoChannel::Exit)) {
      exit = frame;
      break;
    }
    ASSERT_EQ(frame.channel, static_cast<int>(IoChannel::Stdout)) << "at offset " << text.size();
    ASSERT_EQ(frame.offset, text.size());
    ASSERT_EQ(frame.cursor, ++cursor);
    text += frame.data;
  }
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected) << "the output differs from what the agent wrote";
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 4);
  EXPECT_TRUE(finished(flow));
}

TEST_F(IoStreamTest, RecordFramedInputIsWrittenRecordByRecordAcrossFrames) {
  const auto process = start_agent("exec cat\n");
  Duplex stream;
  auto flow = run(stream, process, std::nullopt, Input::records);
  lease(stream);
  send(stream, stdin_frame("a\nb"));
  EXPECT_EQ(stdout_text(output_until(stream, "a\n")), "a\n");
  send(stream, stdin_frame("c\nd\ne\n"));
  EXPECT_EQ(stdout_text(output_until(stream, "bc\nd\ne\n")), "bc\nd\ne\n");
  stream.device().finish();
  EXPECT_EQ(finished(flow).error(), input_stream_closed());
}

TEST_F(IoStreamTest, ARecordOverTwoMebibytesEndsTheStreamUnwritten) {
  const auto process = start_agent("exec cat\n");
  Duplex stream;
  auto flow = run(stream, process, std::nullopt, Input::records);
  lease(stream);
  for (int i = 0; i < 128; ++i) send(stream, stdin_frame(std::string(16384, 'r')));
  send(stream, stdin_frame("r"));
  EXPECT_EQ(finished(flow).error(), agent_record_too_large());

  // Nothing of it reached the agent: the agent echoes its input, so anything of the record
  // written before a later stream's "end" would come back before it.
  Duplex after;
  auto after_flow = run(after, process);
  lease(after);
  send(after, stdin_frame("end\n"));
  EXPECT_EQ(stdout_text(output_until(after, "end\n")), "end\n");
  after.device().finish();
  EXPECT_EQ(finished(after_flow).error(), input_stream_closed());
}

TEST_F(IoStreamTest, BadInputFramesEndTheStream) {
  const auto process = start_agent("exec cat\n");
  struct Case {
    const char* name;
    std::string bytes;
    TesselError expected;
  };
  IoFrame output_channel = stdin_frame("x");
  output_channel.channel = static_cast<int>(IoChannel::Stdout);
  const auto encoded = [](const Frame& frame) {
    return *frame.encode(wyr_protocol::kMaxFrameBytes);
  };
  const Case cases[] = {
      {"empty input", encoded(stdin_frame("")), invalid_stdin_frame()},
      {"16,385 bytes", encoded(stdin_frame(std::string(16385, 'x'))), invalid_stdin_frame()},
      {"another channel", encoded(output_channel), invalid_stdin_frame()},
      {"not an I/O frame", encoded(wyr_protocol::Hello{1, 0, "x", 2048}), io_frame_required()},
      {"a length of zero", std::string(4, '\0'), malformed_input_frame()},
      {"an unknown type", std::string("\0\0\0\x01\x09", 5), malformed_input_frame()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Duplex stream;
    auto flow = run(stream, process);
    lease(stream);
    send_bytes(stream, c.bytes);
    EXPECT_EQ(finished(flow).error(), c.expected);
  }
  // 16,384 bytes are accepted.
  Duplex stream;
  auto flow = run(stream, process);
  lease(stream);
  send(stream, stdin_frame(std::string(16384, 'y')));
  EXPECT_EQ(stdout_text(output_until(stream, std::string(16384, 'y'))), std::string(16384, 'y'));
  stream.device().finish();
  (void)finished(flow);
}

TEST_F(IoStreamTest, ABegunFrameMustEndWithinAMinuteASilentDeviceMayWait) {
  const auto process = start_agent("exec cat\n");
  Duplex stream;
  auto flow = run(stream, process);
  lease(stream);
  clock_.advance(120s);  // silence between frames has no limit
  EXPECT_EQ(flow.wait_for(200ms), std::future_status::timeout);
  send_bytes(stream, std::string("\0\0", 2));
  ASSERT_TRUE(ready_while_advancing(flow, 61000ms, 1000ms));
  EXPECT_EQ(flow.get().error(), input_frame_timed_out());
}

TEST_F(IoStreamTest, RefusalsAtTheOpening) {
  const auto process = start_agent("exec cat\n");
  {
    Duplex stream;  // a replay cursor is refused before any attachment
    auto flow =
        run(stream, types::ProcessInfo{"nope", "nope", "", "", std::nullopt, "", "", std::nullopt},
            std::nullopt, Input::bytes, 1);
    EXPECT_EQ(finished(flow).error(), replay_cursor_unsupported());
  }
  {
    Duplex stream;  // a device without "task" and "approval", also only to read
    auto flow =
        run(stream, process, std::nullopt, Input::bytes, 0, wyr_protocol::kMaxFrameBytes, kViewer);
    auto refused = finished(flow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "unauthorized");
    EXPECT_FALSE(host_wrote_unread(stream));
  }
  Duplex holder;
  auto holder_flow = run(holder, process);
  const auto held = lease(holder);
  {
    Duplex stream;  // the lease is held
    auto flow = run(stream, process);
    auto refused = finished(flow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), process::errors::another_writer());
  }
  // Naming the current lease takes it over; the first stream ends at its next check.
  Duplex taker;
  auto taker_flow = run(taker, process, IoResume{0, 0, held});
  lease(taker);
  auto ended = finished(holder_flow);
  ASSERT_FALSE(ended);
  send(taker, stdin_frame("still here\n"));
  EXPECT_EQ(stdout_text(output_until(taker, "still here\n")), "still here\n");
  taker.device().finish();
  (void)finished(taker_flow);
}

TEST_F(IoStreamTest, ADeviceThatLosesItsPermissionsIsCutOffAtTheNextInput) {
  const auto process = start_agent("exec cat\n");
  Duplex stream;
  auto flow = run(stream, process);
  lease(stream);
  ASSERT_TRUE(daemon().store().grant(kOwner, "Phone", std::vector<std::string>{"session", "view"}));
  send(stream, stdin_frame("x\n"));
  auto refused = finished(flow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unauthorized");
}

// The stream checks permissions for every output chunk through a cache; a revocation or a
// narrower grant written to the store (no notice to the process manager) must still stop
// the chunk the agent writes next. The agent writes only what the test feeds its FIFO, so
// the stream can end only on that chunk.
TEST_F(IoStreamTest, APermissionChangeStopsTheNextOutputChunk) {
  struct Case {
    const char* name;
    std::function<bool(store::Store&)> change;  // whether the store took it
    TesselError error;
  };
  const Case cases[] = {
      {"revoked", [](store::Store& store) { return store.revoke(kOwner).has_value(); },
       store::errors::device_not_authorized()},
      {"granted without task",
       [](store::Store& store) {
         return store
             .grant(kOwner, "Phone", std::vector<std::string>{"approval", "session", "view"})
             .has_value();
       },
       store::errors::permission_missing()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(daemon().store().grant(
        kOwner, "Phone", std::vector<std::string>{"approval", "session", "task", "view"}));
    const auto fifo = work_ / (std::string("output-") + std::to_string(operations_));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading too, so neither this open nor the agent's waits for the other.
    quorvel::sys::UniqueFd feed(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(feed);
    const auto process = start_agent("exec cat '" + fifo.string() + "'\n");
    Duplex stream;
    auto flow = run(stream, process);
    lease(stream);
    for (const std::string line : {"one\n", "two\n"}) {
      ASSERT_EQ(::write(feed.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      EXPECT_EQ(stdout_text(output_until(stream, line)), line);
    }

    ASSERT_TRUE(c.change(daemon().store()));
    ASSERT_EQ(::write(feed.get(), "three\n", 6), 6);
    auto ended = finished(flow);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), c.error);
    // The stream has ended: whatever it wrote is already there to read.
    while (auto frame = receive(stream, 100ms)) {
      const auto* io = frame->get_if<IoFrame>();
      EXPECT_FALSE(io && io->channel == static_cast<int>(IoChannel::Stdout)) << io->data;
    }
  }
}

}  // namespace
}  // namespace agentd::network
