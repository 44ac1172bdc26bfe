// Build tool: turns the page's build output folder into the C++ source of the embedded asset table.
//   embed_assets <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "embed_assets: compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string sha256_hash_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <dist folder> <output .cpp>\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const fs::path dist = argv[1];
  if (!fs::exists(dist / "index.html")) {
    std::fprintf(stderr, "embed_assets: %s/index.html is missing; build the page first\n", argv[1]);
    return 1;
  }

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Generated from the page's build output by embed_assets; do not edit.\n"
      << "#include \"shell/asset_table.hpp\"\n\nnamespace kelvane::shell {\nnamespace {\n";
  std::vector<std::string> paths;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string data = read_file(files[i]);
    const std::string packed = compress(data);
    std::string path = "/" + fs::relative(files[i], dist).generic_string();
    paths.push_back(path);
    if (files[i].extension() == ".js") hashes.push_back(sha256_hash_source(data));
    out << "// " << path << ": " << packed.size() << " bytes stored, " << data.size() << " decoded\n";
    out << "constexpr std::uint8_t asset_" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 24 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ',';
    }
    out << "\n};\n";
  }
  out << "constexpr EmbeddedAsset entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "  {" << cpp_string(paths[i]) << ", std::span<const std::uint8_t>(asset_" << i << ")},\n";
  out << "};\n}  // namespace\n\nconst EmbeddedAssetTable& embedded_assets() {\n"
      << "  static const EmbeddedAssetTable table{\n    std::span<const EmbeddedAsset>(entries),\n    {";
  for (const auto& h : hashes) out << cpp_string(h) << ", ";
  out << "},\n    {{\"/index.html\", {}}},\n  };\n  return table;\n}\n\n}  // namespace kelvane::shell\n";

  std::ofstream(argv[2], std::ios::binary) << out.str();
  return 0;
}
