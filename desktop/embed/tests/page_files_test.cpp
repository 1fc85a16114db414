/*
 * These tests compare a table built from a small fixture folder with the folder's own files: keys,
 * types, decoded bytes and the script's hash. The decoder is then tried alone on streams made here
 * with the Brotli encoder, both whole and damaged. The damaged cases matter to the lookup as well,
 * since a file that fails to decode must count as missing.
 */
#include "agent_tessel_desktop_lib/embed/page_files.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace agent_tessel_desktop_lib::embed {

// Declared outside the unnamed namespace, because it needs external linkage to reach its
// definition.
const PageFileTable& fixture_files();

namespace {

// Keys start with a slash, so they can be appended to the folder as they are. Binary mode keeps
// the bytes exact.
std::string read_fixture(const std::string& relative) {
  std::ifstream file(std::string(QUORVEL_EMBED_FIXTURE) + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<unsigned char> brotli(const std::string& bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  // On entry the size is the buffer's capacity; the encoder replaces it with the length written,
  // to which the buffer is then cut.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedPageFiles, EveryFileOfTheFolderDecodesToItsExactBytes) {
  const auto& table = fixture_files();
  ASSERT_EQ(table.files.size(), 3u);
  struct Expected {
    const char* key;
    const char* type;
  };
  // The table is compared by index, so this order is part of the check, and the script is taken as
  // entry 0 below.
  const Expected expected[] = {{"/assets/deep/app.js", "text/javascript"},
                               {"/assets/style.css", "text/css"},
                               {"/index.html", "text/html"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(table.files[i].key, expected[i].key);
    const auto served = find(table, expected[i].key);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->content_type, expected[i].type);
    EXPECT_EQ(served->bytes, read_fixture(expected[i].key));
  }
  // The script is stored compressed and its stream spans several 4,096-byte windows.
  const auto& script = table.files[0];
  EXPECT_GT(script.stored_size, 4096u);
  EXPECT_LT(script.stored_size, read_fixture("/assets/deep/app.js").size());
}

TEST(EmbeddedPageFiles, ScriptHashIsTheSha256OfTheScriptBytes) {
  // The library returns 1 when it was already initialized, so any value from 0 up is fine.
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto script = read_fixture("/assets/deep/app.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The length includes the terminating null: 32 bytes give 44 characters and one null, so the
  // text can be compared as a C string.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  // One hash for three files: the style sheet and the page have none.
  ASSERT_EQ(fixture_files().script_hashes.size(), 1u);
  EXPECT_EQ(fixture_files().script_hashes[0], text);
}

TEST(EmbeddedPageFiles, OnlyExactKeysAreFound) {
  // Neither the root, a different case, a dotted path, a trailing slash nor a query is mapped to a
  // file.
  for (const char* key : {"/", "", "index.html", "/INDEX.HTML", "/assets/../index.html",
                          "/assets/style.css/", "/assets/deep/app.js?x=1"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(find(fixture_files(), key).has_value());
  }
}

TEST(BrotliWindows, DecodesLargeOutputAndRefusesBrokenStreams) {
  // The output fills 24 whole windows of 4,096 bytes and part of a 25th.
  const std::string big(100'000, 'a');
  const auto stored = brotli(big);
  ASSERT_LT(stored.size(), 4096u);  // one input window, many output windows
  EXPECT_EQ(decompress(stored), big);

  // Each damaged stream ends differently in the decoder: the shortened one asks for more input,
  // the one with an extra byte ends early, and the last two have no complete stream at all.
  auto truncated = stored;
  truncated.pop_back();
  auto trailing = stored;
  trailing.push_back(0);
  const std::vector<unsigned char> garbage{'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};
  EXPECT_FALSE(decompress(truncated).has_value());
  EXPECT_FALSE(decompress(trailing).has_value());
  EXPECT_FALSE(decompress(garbage).has_value());
  EXPECT_FALSE(decompress({}).has_value());

  // A file whose stored bytes fail to decode is missing.
  const PageFile broken[] = {{"/index.html", "text/html", garbage.data(), garbage.size()}};
  EXPECT_FALSE(find(PageFileTable{broken, {}}, "/index.html").has_value());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::embed
