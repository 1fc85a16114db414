/*
 * Turns a start or stop request into compact JSON text; the ledger compares such text for exact
 * equality, so equal requests must serialise alike.
 */
#include "agentd/store/fingerprint.hpp"

#include "quorvel/json/json.hpp"

namespace agentd::store {

using quorvel::json::Json;

// Members are inserted in alphabetical order; the ordered object keeps it.
std::string start_fingerprint(std::string_view agent_id, std::string_view cwd) {
  Json object = Json::object();
  object["agent"] = std::string(agent_id);
  object["cwd"] = std::string(cwd);
  object["method"] = "start";
  // For agent "a" and directory "/w" this gives {"agent":"a","cwd":"/w","method":"start"}.
  return quorvel::json::dump_compact(object);
}

std::string stop_fingerprint(std::string_view generation, std::string_view process_id) {
  Json object = Json::object();
  object["generation"] = std::string(generation);
  object["method"] = "stop";
  object["process"] = std::string(process_id);
  return quorvel::json::dump_compact(object);
}

}  // namespace agentd::store
