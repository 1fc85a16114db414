#pragma once
// The byte budget of a thread's answer: its JSON text stays within 899,999 bytes.

#include <cstddef>
#include <deque>
#include <vector>

#include "agentd/agent_projects/records.hpp"

namespace agentd::agent_projects {

inline constexpr std::size_t kHistoryBudgetBytes = 899'999;
inline constexpr std::size_t kMaxEscapedTextBytes = 256'000;

// Length of the message's compact JSON text, as to_json_text writes it.
std::size_t message_size(const AgentMessage& message);

// The message as it is kept in a cut history: inline images replaced, long text shortened.
AgentMessage shortened_for_budget(AgentMessage message);

// A message with its size, as the budgets keep it.
struct SizedMessage {
  AgentMessage message;
  std::size_t size;  // message_size of the message as it is
};

// Takes messages newest first and settles the answer as soon as no older message can
// change it, so that a long history need not be read whole.
class NewestFirstBudget {
 public:
  // Offers the next older message; false once the answer is settled (the message and
  // every older one are left out).
  bool add_older(AgentMessage message);

  // The answer in file order: the messages unchanged when their whole list fits, else
  // the notice followed by the newest shortened messages that fit.
  std::vector<AgentMessage> finish() &&;

 private:
  // Rewrites the message for the cut and counts it in; false, and the answer settled,
  // when it does not fit.
  bool fits_the_cut(SizedMessage& kept);
  void start_cutting();

  // Newest first. A deque, since a long history's messages moved at every growth of a
  // vector cost as much as their sizing.
  std::deque<SizedMessage> kept_;
  std::size_t whole_size_ = 2;  // "[]" and, per message, its size and a comma
  std::size_t cut_size_ = 0;
  bool cutting_ = false;
  bool settled_ = false;
};

// Takes messages oldest first, as a reader that can only go forwards meets them, and keeps
// no more than the answer can hold: a message no newer one leaves room for is let go at
// once, so that memory follows the budget and not the history. Answers as
// NewestFirstBudget does over the same messages.
class OldestFirstBudget {
 public:
  void add_newer(AgentMessage message);

  // The answer in file order, as NewestFirstBudget::finish gives it.
  std::vector<AgentMessage> finish() &&;

 private:
  void start_cutting();
  // Lets the oldest kept messages go until the rest fit with the notice.
  void drop_what_no_longer_fits();

  // File order. Until the whole history outgrows the budget these are the messages
  // unchanged; from then on, rewritten for the cut.
  std::deque<SizedMessage> kept_;
  std::size_t whole_size_ = 2;  // as in NewestFirstBudget, over every message so far
  std::size_t cut_size_ = 0;    // the notice and the kept messages, once cutting
  bool cutting_ = false;
};

// The whole list (in file order) through the budget.
std::vector<AgentMessage> bounded_history(std::vector<AgentMessage> messages);

}  // namespace agentd::agent_projects
