/*
 * Checks filtering, logger identity, formatting on demand, registration lifetime, flushing and the
 * handling of a failing sink, through the public functions. All tests share one process-wide
 * registry whose loggers outlive them, so each test's sinks are taken out again when its captures
 * and registrations leave scope. Nothing here removes the default standard error sink, which goes
 * on taking warnings and errors.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>

#include "quorvel/log/capture.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/log/sinks.hpp"

namespace quorvel::log {
namespace {

// Counts how often it is formatted: a record no sink keeps must not format its arguments.
struct Counted {
  // A pointer, so that the const formatter can still count in the test's own variable.
  int* formatted;
};

}  // namespace
}  // namespace quorvel::log

// Closes the project's namespaces to specialise fmt's template, and stands before the first call
// that formats a Counted. Parsing of the format spec is inherited from the string_view formatter.
template <>
struct fmt::formatter<quorvel::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const quorvel::log::Counted& counted, fmt::format_context& context) const {
    ++*counted.formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace quorvel::log {
namespace {

TEST(SinkFilter, PassesTargetsThatBeginWithItsPrefixAtOrAboveItsLevel) {
  const SinkFilter desktop{"agent_tessel_desktop", Level::info};
  struct Case {
    std::string_view target;
    Level level;
    bool passes;
  };
  // The prefix is plain text, not a path segment: "agent_tessel_desktop_lib" passes because it
  // begins with the prefix, while a target one letter short of it fails even at error.
  const Case cases[] = {
      {"agent_tessel_desktop", Level::info, true},
      {"agent_tessel_desktop_lib::runtime", Level::error, true},
      {"agent_tessel_desktop_lib::runtime", Level::debug, false},
      {"agent_tessel_desktop_lib::runtime", Level::trace, false},
      {"agent_tessel_deskto", Level::error, false},
      {"agentd::daemon", Level::error, false},
      {"veyra::netmon::actor", Level::warn, false},
      {"", Level::error, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop.passes(c.target, c.level), c.passes)
        << c.target << " " << level_name(c.level);
  }
  // An empty prefix begins every target, the empty one included.
  const SinkFilter everything{"", Level::trace};
  EXPECT_TRUE(everything.passes("", Level::trace));
  EXPECT_TRUE(everything.passes("veyra::udp", Level::trace));
}

TEST(Logger, IsOnePerTargetAndKeepsItsName) {
  Logger& first = logger("agentd::log_test_identity");
  EXPECT_EQ(&first, &Logger::of("agentd::log_test_identity"));
  // Lookup takes the whole name, so a longer name with the same beginning is another logger.
  EXPECT_NE(&first, &logger("agentd::log_test_identity_other"));
  EXPECT_EQ(first.target(), "agentd::log_test_identity");
}

TEST(Logger, RecordsReachOnlyTheSinksWhoseFilterPasses) {
  Capture desktop({"agent_tessel_desktop", Level::info});
  Capture daemon({"agentd", Level::debug});

  logger("agent_tessel_desktop_lib::runtime").info("Owned host stopped");
  logger("agent_tessel_desktop_lib::runtime").debug("not kept by anyone");
  logger("agentd::daemon").debug("pairing window opened for {} seconds", 120);
  logger("agentd::daemon").trace("below every sink");
  // Neither capture's prefix fits this target, so the warning must be missing from both.
  logger("veyra::udp").warn("socket closed");

  // Comparing the whole vector also fails on a record too many, not just on a missing one.
  EXPECT_EQ(desktop.records(), (std::vector<Record>{{"agent_tessel_desktop_lib::runtime",
                                                     Level::info, "Owned host stopped"}}));
  EXPECT_EQ(daemon.records(), (std::vector<Record>{{"agentd::daemon", Level::debug,
                                                    "pairing window opened for 120 seconds"}}));
}

TEST(Logger, FormatsNothingThatNoSinkKeepsAndStopsWhenTheSinkEnds) {
  Logger& quiet = logger("veyra::log_test_quiet");
  int formatted = 0;
  // The default sink starts at warn, so nothing takes a trace yet and the argument must stay
  // unformatted.
  quiet.trace("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(quiet.enabled(Level::trace));
  {
    // The prefix is shorter than the logger's name but still takes it, and adding the sink raises
    // the detail of a logger that already exists.
    Capture capture({"veyra::log_test", Level::trace});
    EXPECT_TRUE(quiet.enabled(Level::trace));
    quiet.trace("{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(capture.messages("veyra::log_test_quiet"), std::vector<std::string>{"counted"});
  }
  // The capture's end recomputed the level, so the next trace leaves the count at 1.
  EXPECT_FALSE(quiet.enabled(Level::trace));
  quiet.trace("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(Logger, AnAddedSinkUsesItsOwnPatternAndAMovedRegistrationKeepsIt) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  SinkRegistration outer;
  {
    SinkRegistration inner = add_sink(sink, {"agentd::log_test_pattern", Level::info});
    // The move leaves `inner` with id 0; its destructor then removes nothing and the sink stays
    // registered through `outer`.
    outer = std::move(inner);
  }
  logger("agentd::log_test_pattern").warn("the {} of {}", "record", 1);
  outer.remove();
  logger("agentd::log_test_pattern").warn("after the sink ended");
  // spdlog writes the level as "warning" for %l and ends the line itself. The second warning is
  // absent because its sink was removed first.
  EXPECT_EQ(out.str(), "agentd::log_test_pattern|warning|the record of 1\n");
}

// Counts the flushes it is asked for.
class FlushCounter final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg&) override {}
  void flush() override { ++flushes; }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  std::atomic<int> flushes{0};
};

TEST(Logger, ASinkIsFlushedAfterWarningsOrAfterEveryRecordAsAdded) {
  struct Case {
    const char* name;
    Flush flush;
    int after_info;
    int after_warning;
  };
  // An info record is flushed only in the second case; a warning is flushed in both. That gives 0
  // then 0 + 1 = 1, and 1 then 1 + 1 = 2.
  const Case cases[] = {
      {"after warnings", Flush::after_warnings, 0, 1},
      {"after every record", Flush::after_every_record, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case starts the count at 0, and the registration ends with the loop
    // body, so the first sink misses the second case's records.
    auto sink = std::make_shared<FlushCounter>();
    auto registration = add_sink(sink, {"agentd::log_test_flush", Level::info}, c.flush);
    logger("agentd::log_test_flush").info("kept");
    EXPECT_EQ(sink->flushes, c.after_info);
    logger("agentd::log_test_flush").warn("kept");
    EXPECT_EQ(sink->flushes, c.after_warning);
  }
}

TEST(Logger, ASinkOnAFullDeviceCostsItsOwnRecordsOnlyAndIsReportedOnce) {
  // /dev/full takes the open and fails every write with ENOSPC, as a full disk does.
  auto full = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/full");
  std::ostringstream out;
  auto working = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  working->set_pattern("%l|%v");
  // The count covers the whole process and is not reset between tests, so only the difference is
  // compared.
  const std::uint64_t lost_before = lost_records();
  // The file sink writes through a buffer; flushing after each record makes the info record fail
  // at once instead of at some later write.
  auto broken = add_sink(full, {"agentd::log_test_full", Level::info}, Flush::after_every_record);
  auto kept = add_sink(working, {"agentd::log_test_full", Level::info});

  Logger& log = logger("agentd::log_test_full");
  EXPECT_NO_THROW(log.info("first"));
  EXPECT_NO_THROW(log.warn("second"));
  EXPECT_NO_THROW(flush());
  // "first" and "second" make up the 2; the explicit flush must add nothing.
  EXPECT_EQ(lost_records() - lost_before, 2u);

  const std::string text = out.str();
  const std::string report = "warning|a log output failed and loses its records from now on: ";
  // The broken sink was added first, so its failure is reported to `working` before `working`
  // receives "first" itself.
  ASSERT_EQ(text.substr(0, report.size()), report) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  // Searching from position 1 skips the report at the start of the text.
  EXPECT_EQ(text.find(report, 1), std::string::npos) << "reported twice:\n" << text;
  EXPECT_NE(text.find("info|first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("warning|second\n"), std::string::npos) << text;
  // The removal's own warning goes out under "quorvel::log", which the filter of `working` does
  // not take.
  EXPECT_NO_THROW(broken.remove());
}

}  // namespace
}  // namespace quorvel::log
