/*
 * Looks up embedded files by path, unpacks their Brotli streams in memory and maps file extensions
 * to content types. Decoding goes from find to brotli_decode and builds a new string on each call,
 * as nothing is cached. The content type is judged from the path alone, so it also serves for
 * files that are not in the table.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

namespace kelvane::shell {

// Scans the entries in order. The pointer refers into the table's own storage and is valid only as
// long as that is.
const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  for (const EmbeddedAsset& entry : entries)
    if (entry.path == path) return &entry;
  return nullptr;
}

std::optional<std::string> EmbeddedAssetTable::decode(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->compressed);
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  // Starts as "needs more output" to enter the loop. All input is supplied at once, so a result of
  // "needs more input" means a truncated stream and ends the loop as a failure.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[65536];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out holds the unused room: with 536 bytes left over, 65000 are appended.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left after the end of the stream also count as invalid, and any output decoded so far is
  // dropped.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".png", "image/png"},        {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".mp4", "video/mp4"},         {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},  {".webm", "video/webm"},      {".gif", "image/gif"},
      {".mp3", "audio/mpeg"},        {".m4a", "audio/mp4"},        {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},         {".opus", "audio/ogg"},
  };
  // Compared without regard to case: a recording may well be "CLIP.MP4".
  auto ends_with = [path](std::string_view extension) {
    // Only the path is folded to lower case, so the extensions in the table must be lower case.
    // The leading dot is compared too, which keeps "a.mjs" from matching ".js" and makes the
    // table's order irrelevant.
    if (path.size() < extension.size()) return false;
    std::string_view tail = path.substr(path.size() - extension.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != extension[i]) return false;
    }
    return true;
  };
  for (const Type& type : types)
    if (ends_with(type.extension)) return type.content_type;
  return "application/octet-stream";
}

}  // namespace kelvane::shell
