/*
 * Holds the Chinese texts shown in place of missing names or omitted content, as constants shared
 * by the files that include it.
 */
#pragma once
// The fixed texts the history readers show to the user.

#include <string_view>

namespace agentd::agent_projects::fixed_text {

inline constexpr std::string_view kClaudeThreadTitle = "对话";
inline constexpr std::string_view kUnnamedThread = "未命名对话";
inline constexpr std::string_view kUnnamedTool = "工具调用";
inline constexpr std::string_view kHistoryCutNotice =
    "此对话较长，当前仅显示部分记录；部分图片或内容已省略，完整记录请在 Mac 查看。";
// Takes the place of a whole Markdown image link, up to and including its closing parenthesis,
// when a long history is cut.
inline constexpr std::string_view kInlineImageDropped =
    "[图片无法显示：对话过长，内嵌图片请在 Mac 查看]";
inline constexpr std::string_view kTextShortened = "[内容已截短，完整记录请在 Mac 查看]";
inline constexpr std::string_view kImageMissing = "[图片无法显示：缺少可用图片内容，请在 Mac 查看]";
inline constexpr std::string_view kImageTooLarge = "[图片无法显示：内嵌图片过大，请在 Mac 查看]";
inline constexpr std::string_view kImageUnsupported =
    "[图片无法显示：图片来源或格式暂不支持，请在 Mac 查看]";

}  // namespace agentd::agent_projects::fixed_text
