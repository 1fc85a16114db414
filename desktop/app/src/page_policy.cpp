/*
 * Looks up embedded page files for the shell and adds a content security policy to those served as
 * HTML. The script hashes come from the same table as the bytes, so both must describe the same
 * build of the page: an inline script whose hash is not listed is blocked by the web view.
 */
#include "agent_tessel_desktop_lib/page_policy.hpp"

#include "agent_tessel_desktop_lib/config.hpp"

namespace agent_tessel_desktop_lib {

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string script_src = "script-src 'self'";
  for (const auto hash : script_hashes) {
    script_src += " 'sha256-";
    script_src += hash;
    script_src += "'";
  }
  return "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'; " +
         script_src + "; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

bool is_panel_page(std::string_view uri) {
  const std::string_view prefix = "://app/";
  return uri.starts_with(config::scheme) && uri.substr(config::scheme.size()).starts_with(prefix);
}

std::optional<quorvel::shell::PageResponse> serve_page(const embed::PageFileTable& table,
                                                       std::string_view path) {
  auto file = embed::find(table, path);
  if (!file) return std::nullopt;
  quorvel::shell::PageResponse response{
      std::move(file->bytes), std::string(file->content_type), {}};
  if (file->content_type == "text/html") {
    response.headers.emplace_back("Content-Security-Policy",
                                  content_security_policy(table.script_hashes));
  }
  return response;
}

}  // namespace agent_tessel_desktop_lib
