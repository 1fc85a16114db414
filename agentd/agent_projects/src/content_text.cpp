/*
 * Flattens message parts and tool values into Markdown. flatten_content joins what flatten_part
 * makes of each array element, and image parts go on through image_address, which finds or builds
 * an address, to image_text, which checks it and writes the link. An image that cannot be shown
 * becomes a fixed notice, so the reader sees that something was there. tool_text works apart from
 * these and fences its value as a code block.
 */
#include "content_text.hpp"

#include <algorithm>

#include "fixed_texts.hpp"
#include "json_access.hpp"
#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {
namespace {

// Measured on the whole address, prefix included. Base64 spends four characters on three bytes, so
// an inline image can hold a little under 525,000 bytes.
constexpr std::size_t kMaxImageAddressBytes = 700'000;

bool is_text_kind(std::string_view type) {
  return type == "text" || type == "input_text" || type == "output_text" || type == "summary_text";
}

bool is_image_kind(std::string_view type) {
  return type == "image" || type == "image_url" || type == "input_image" || type == "output_image";
}

// Tries the possible places in a fixed order, and the first string found wins, even if image_text
// rejects it later. A base64 source is rebuilt as a data address: "image/png" with "AAAA" gives
// "data:image/png;base64,AAAA".
std::optional<std::string> image_address(const Json& part) {
  if (auto url = string_member(part, "image_url")) return std::string(*url);
  if (auto url = string_member(member(part, "image_url"), "url")) return std::string(*url);
  if (auto url = string_member(part, "url")) return std::string(*url);
  const Json* source = member(part, "source");
  auto source_type = string_member(source, "type");
  if (source_type == "base64") {
    auto media_type = string_member(source, "media_type");
    auto data = string_member(source, "data");
    if (media_type && data) {
      std::string address = "data:";
      address.append(*media_type).append(";base64,").append(*data);
      return address;
    }
  } else if (source_type == "url") {
    if (auto url = string_member(source, "url")) return std::string(*url);
  }
  return std::nullopt;
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = quorvel::text::decode_utf8(text, pos);
    if (!c) return true;  // not reached for parsed JSON text, which is valid UTF-8
    if (quorvel::text::is_control(*c)) return true;
  }
  return false;
}

bool is_supported_image_address(std::string_view address) {
  if (address.starts_with("https://") || address.starts_with("http://")) return true;
  for (std::string_view media :
       {"image/png", "image/jpeg", "image/webp", "image/gif", "image/avif"}) {
    std::string prefix = "data:";
    prefix.append(media).append(";base64,");
    if (address.starts_with(prefix)) return true;
  }
  return false;
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::string tool_body(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array() || value.is_object()) {
    // nlohmann::json keeps object members in key byte order.
    return nlohmann::json(value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Scalars are written as JSON, such as true, 12 or null. With the replace handler, ill-formed
  // UTF-8 does not make dump throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string flatten_content(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const Json& part : *content) {
    std::string text = flatten_part(part);
    if (text.empty()) continue;
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  return joined;
}

std::string flatten_part(const Json& part) {
  auto type = string_member(part, "type");
  if (!type) return {};
  if (is_text_kind(*type)) {
    auto text = string_member(part, "text");
    return text ? std::string(*text) : std::string();
  }
  if (is_image_kind(*type)) {
    auto address = image_address(part);
    return address ? image_text(*address) : std::string(fixed_text::kImageMissing);
  }
  return {};
}

std::string image_text(std::string_view address) {
  // The size comes first, so an oversized address is not decoded character by character.
  if (address.size() > kMaxImageAddressBytes) return std::string(fixed_text::kImageTooLarge);
  if (has_control_character(address) || !is_supported_image_address(address)) {
    return std::string(fixed_text::kImageUnsupported);
  }
  // drop_inline_images in history_budget.cpp searches for this exact opening and takes the first
  // closing parenthesis as the link's end. Both the label and the escaping below must therefore
  // stay in line with it. An address ending in "a(1).png" becomes "a%281%29.png".
  std::string link = "![图片](";
  for (char c : address) {
    switch (c) {
      case '(':
        link += "%28";
        break;
      case ')':
        link += "%29";
        break;
      case '<':
        link += "%3C";
        break;
      case '>':
        link += "%3E";
        break;
      case ' ':
        link += "%20";
        break;
      default:
        link += c;
    }
  }
  link += ')';
  return link;
}

std::string tool_text(std::string_view name, const Json& value) {
  const std::string body = tool_body(value);
  // One backtick longer than the longest run in the body, so that nothing inside can close the
  // fence. A body with a run of three gets four; one without backticks gets the minimum of three.
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(body) + 1), '`');
  std::string text(name);
  text.append("\n\n").append(fence).append("text\n").append(body).append("\n").append(fence);
  return text;
}

}  // namespace agentd::agent_projects
