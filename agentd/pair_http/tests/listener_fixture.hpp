#pragma once
// A real daemon in a temporary folder with an open pairing window, on a small runtime
// with a manual clock, and the pairing listener opened for it on loopback.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "agentd/daemon/daemon.hpp"
#include "agentd/pair_http/open.hpp"
#include "http_client.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"

namespace agentd::pair_http::testing {

inline const std::string kHostEndpoint(64, 'a');
inline const std::string kDevice(64, 'd');
inline const std::string kRefusedBody =
    R"({"message":"Pairing invitation is invalid, consumed or expired.","ok":false})";
inline const std::string kInvalidBody = R"({"ok":false,"message":"invalid pair body"})";
inline const std::string kAcceptedBody = R"({"ok":true})";

inline std::string pair_body(std::string_view token, std::string_view name = "Phone",
                             std::string_view device_id = kDevice) {
  quorvel::json::Json body = quorvel::json::Json::object();
  body["token"] = std::string(token);
  body["name"] = std::string(name);
  body["device_id"] = std::string(device_id);
  return quorvel::json::dump_compact(body);
}

inline void expect_answer(const std::optional<HttpAnswer>& answer, int status,
                          const std::string& body, const std::string& what) {
  ASSERT_TRUE(answer) << what << ": no answer";
  EXPECT_EQ(answer->status, status) << what;
  EXPECT_EQ(answer->body, body) << what;
}

class PairListenerTest : public ::testing::Test {
 protected:
  inline static const asio::ip::address_v4 kLoopback = asio::ip::make_address_v4("127.0.0.1");

  void SetUp() override {
    auto pattern = (std::filesystem::temp_directory_path() / "quorvel-pair-http.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    auto opened = Daemon::open_inner(folder_ / "data", {}, AgentSpecs::as_given,
                                     DaemonRuntime{runtime_->executor(), &clock_});
    ASSERT_TRUE(opened) << opened.error().message;
    daemon_ = std::move(*opened);
    daemon_->set_network("ready", kHostEndpoint, "ready for tests");
    start_window();
  }

  void TearDown() override {
    // Let the listener, its connections and the pairing watchdog run out before the
    // runtime goes, so no task outlives the clock or the daemon.
    clock_.advance(limits_.lifetime + std::chrono::seconds(10));
    if (port_ != 0) {
      EXPECT_TRUE(refused_within(port_, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(clock_.settle());
    // A refused port says only that the listening socket closed: connection tasks may still
    // hold the daemon, so wait until the last of them let it go.
    for (const auto& stop : stops_) {
      EXPECT_TRUE(stopped_within(stop, std::chrono::seconds(10)));
    }
    daemon_.reset();
    runtime_.reset();
    std::filesystem::remove_all(folder_);
  }

  template <class T>
  T await(quorvel::rt::Task<T> task) {
    return quorvel::sys::testing::get_within(
        asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future), "the task's end");
  }

  // Runs `stop` on the runtime; false when it has not completed within `limit`.
  bool stopped_within(std::shared_ptr<ListenerStop> stop, std::chrono::milliseconds limit) {
    auto stopping = asio::co_spawn(
        runtime_->executor(), [stop]() -> quorvel::rt::Task<> { co_await stop->stop(); },
        asio::use_future);
    return stopping.wait_for(limit) == std::future_status::ready;
  }

  // Opens a new pairing window, cancelling the last one if it is still open.
  void start_window() {
    const auto state = await(daemon_->pairing_state());
    if (state.session_id) {
      ASSERT_TRUE(await(daemon_->cancel_pairing(*state.session_id)));
    }
    auto session = await(daemon_->start_pairing());
    ASSERT_TRUE(session) << session.error().message;
    token_ = session->token;
  }

  void open_listener(Limits limits = {},
                     std::shared_ptr<ListenerStop> stop = std::make_shared<ListenerStop>()) {
    limits_ = limits;
    stops_.push_back(stop);
    take_urls(await(open(daemon_, OpenOptions{limits, kLoopback, std::move(stop)})));
  }

  // Opens a listener on the fixture's runtime and clock with `submit` in place of the daemon's.
  void open_listener_submitting(Submit submit, std::shared_ptr<ListenerStop> stop) {
    stops_.push_back(stop);
    ListenerSetup setup{runtime_->executor(), &clock_, std::move(submit), limits_, std::move(stop)};
    take_urls(pair_http::open_listener(std::move(setup), kLoopback));
  }

  void take_urls(const types::Result<std::vector<std::string>>& urls) {
    ASSERT_TRUE(urls) << urls.error().message;
    ASSERT_EQ(urls->size(), 1u);
    urls_ = *urls;
    const auto& url = urls_.front();
    const auto colon = url.rfind(':');
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port_) + "/pair");
  }

  std::string valid_body() const { return pair_body(token_); }

  // One request sent whole; the listener's answer.
  std::optional<HttpAnswer> exchange(std::string_view request) {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.answer();
  }

  std::filesystem::path folder_;
  quorvel::rt::ManualClock clock_;
  std::unique_ptr<quorvel::rt::Runtime> runtime_ = std::make_unique<quorvel::rt::Runtime>(2, 1);
  std::shared_ptr<Daemon> daemon_;
  std::string token_;
  Limits limits_;
  std::vector<std::string> urls_;
  std::uint16_t port_ = 0;
  // Every listener's stop, so that the teardown can wait for its connection tasks.
  std::vector<std::shared_ptr<ListenerStop>> stops_;
};

}  // namespace agentd::pair_http::testing
