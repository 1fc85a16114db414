/*
 * Turns the codex model cache into id and name pairs. Each check before the loop returns the still
 * empty list on failure, so a caller cannot tell a bad cache from an empty one. Inside the loop, a
 * rejected entry costs only itself.
 */
#include <set>

#include "agentd/agent_projects/agent_projects.hpp"
#include "file_system.hpp"
#include "json_access.hpp"
#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {
namespace {

constexpr std::uintmax_t kMaxCacheBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxModels = 100;
constexpr std::size_t kMaxSlugBytes = 160;
constexpr std::size_t kMaxNameCharacters = 160;

// Counts decoded characters, not bytes, so the cut falls between characters: 160 three-byte ones
// keep 480 bytes. A failed decode ends the copy early.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    if (!quorvel::text::decode_utf8(text, pos)) break;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

std::vector<AgentModel> list_agent_models(std::string_view agent_id,
                                          const std::filesystem::path& home) {
  std::vector<AgentModel> models;
  if (agent_id != "codex") return models;
  const auto path = home / ".codex" / "models_cache.json";
  auto info = stat_following(path);
  // Tested before the read, so a file already over the limit is not loaded; exactly 4 MiB passes.
  if (!info || static_cast<std::uintmax_t>(info->st_size) > kMaxCacheBytes) return models;
  auto content = read_whole_file(path);
  if (!content) return models;
  auto cache = parse_json_value(*content);
  if (!cache) return models;
  const Json* entries = member(*cache, "models");
  if (!entries || !entries->is_array()) return models;

  std::set<std::string, std::less<>> taken;
  for (const Json& entry : *entries) {
    if (models.size() == kMaxModels) break;
    if (string_member(entry, "visibility") == "hide") continue;
    auto slug = string_member(entry, "slug");
    if (!slug || slug->empty() || slug->size() > kMaxSlugBytes) continue;
    // The first usable entry wins; a hidden one was skipped earlier and does not reserve its slug.
    if (!taken.emplace(*slug).second) continue;
    auto display_name = string_member(entry, "display_name");
    const std::string_view name = display_name && !display_name->empty() ? *display_name : *slug;
    models.push_back(AgentModel{std::string(*slug), first_characters(name, kMaxNameCharacters)});
  }
  return models;
}

}  // namespace agentd::agent_projects
