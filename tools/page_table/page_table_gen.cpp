// page_table_gen DIST BLOB SOURCE: compresses the page's build (DIST) with Brotli into one
// blob and writes the C++ table of its files, which links the blob in with .incbin. It is
// also the build's check of the page: a build of another shape fails here, not at run time.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The kind comes from the path alone, through kind_of; compress also picks its Brotli mode and
// quality from it.
enum class Kind : std::uint8_t { Html, Script, Style, Font };

// The exact number of .woff2 files check_page accepts: one more or one fewer stops the build.
constexpr std::size_t kFonts = 127;

// One file of the page: read_page fills path, kind and content, then main fills compressed before
// table_source lays the files out in the blob.
struct File {
  std::string path;  // from the site root: "/assets/index-abc.js"
  Kind kind = Kind::Html;
  // The bytes as read; their size goes into the table as the file's uncompressed size.
  std::string content;
  // Empty until main compresses the file; its size is the file's span in the blob.
  std::string compressed;
};

// Every error ends the run here with status 1 and a message on stderr prefixed with the tool's
// name; the tests look for both.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "page_table_gen: %s\n", message.c_str());
  std::exit(1);
}

// Accepts /index.html and files directly in /assets/ ending in .js, .css or .woff2 with at least
// one character before the suffix; anything else yields nullopt, and read_page then refuses the
// file.
std::optional<Kind> kind_of(std::string_view path) {
  if (path == "/index.html") return Kind::Html;
  constexpr std::string_view assets = "/assets/";
  // A second slash after /assets/ means a subdirectory, as in /assets/x/f.woff2, which is refused.
  if (!path.starts_with(assets) || path.find('/', assets.size()) != std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(assets.size());
  // The names go into the generated source as they are.
  if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
      std::string_view::npos) {
    return std::nullopt;
  }
  struct Suffix {
    std::string_view ext;
    Kind kind;
  };
  for (const Suffix s : {Suffix{".js", Kind::Script}, Suffix{".css", Kind::Style}, Suffix{".woff2", Kind::Font}}) {
    // The size test refuses a bare suffix: a file named just .js is not a script.
    if (name.size() > s.ext.size() && name.ends_with(s.ext)) return s.kind;
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream failed without end-of-file, so the run stops
  // instead of going on with empty content.
  if (!in.good() && !in.eof()) fail("cannot read " + path.string());
  return text;
}

// Leaves the file alone when it already holds `content`, so that an unchanged page does not
// recompile or relink anything.
void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // An existing file is read and compared byte for byte; if the existence check itself errors, the
  // file counts as absent and is rewritten.
  if (fs::exists(path, ec) && read_file(path) == content) return;
  // Writing to a sibling and renaming it over the target means the path never holds a partly
  // written file.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) fail("cannot write " + path.string() + ": " + ec.message());
}

std::string compress(const File& file) {
  // The fonts are Brotli inside already: a fast quality keeps the build short, the slow
  // ones gain nothing on them.
  const bool font = file.kind == Kind::Font;
  const int quality = font ? 4 : BROTLI_MAX_QUALITY;
  // The buffer is sized for Brotli's worst case and cut to the real size afterwards; the bound is
  // 0 when the input is too large for it, and that is refused below.
  std::string out(BrotliEncoderMaxCompressedSize(file.content.size()), '\0');
  std::size_t size = out.size();
  if (size == 0 ||
      BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, font ? BROTLI_MODE_FONT : BROTLI_MODE_TEXT,
                            file.content.size(), reinterpret_cast<const std::uint8_t*>(file.content.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    fail("cannot compress " + file.path);
  }
  out.resize(size);
  return out;
}

// Walks DIST recursively; every entry that is not a directory must be a regular file of a known
// kind, or the run stops naming its site path.
std::vector<File> read_page(const fs::path& dist) {
  std::vector<File> files;
  std::error_code ec;
  // Iterator errors land in ec, end the loop, and are reported after it.
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) continue;
    // The site path: DIST/assets/a.js becomes /assets/a.js, with forward slashes.
    const std::string path = "/" + fs::relative(it->path(), dist).generic_string();
    if (!it->is_regular_file()) fail(path + " is not a regular file");
    const auto kind = kind_of(path);
    if (!kind) fail("unexpected file " + path + " in the page's build");
    files.push_back({path, *kind, read_file(it->path()), {}});
  }
  if (ec) fail("cannot read the page's build in " + dist.string() + ": " + ec.message());
  // Sorting makes the order independent of the directory listing, so the same page gives the same
  // blob and table and write_if_changed can leave them alone; table_source's offsets follow this
  // order.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

const File& only(const std::vector<File>& files, Kind kind, std::string_view what) {
  const File* found = nullptr;
  std::size_t count = 0;
  for (const auto& f : files) {
    if (f.kind != kind) continue;
    found = &f;
    ++count;
  }
  if (count != 1) fail("the page's build has " + std::to_string(count) + " " + std::string(what) + ", not one");
  return *found;
}

// Checks the page's whole shape before anything is compressed or written.
void check_page(const std::vector<File>& files) {
  const File& html = only(files, Kind::Html, "/index.html");
  const File& script = only(files, Kind::Script, "/assets/*.js");
  const File& style = only(files, Kind::Style, "/assets/*.css");
  const auto fonts = static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const File& f) { return f.kind == Kind::Font; }));
  if (fonts != kFonts) {
    fail("the page's build has " + std::to_string(fonts) + " fonts, not " + std::to_string(kFonts));
  }
  // index.html must hold the exact attribute text, for example src="/assets/index-a1.js"; other
  // quoting or a relative path does not count.
  for (const std::string& ref : {"src=\"" + script.path + "\"", "href=\"" + style.path + "\""}) {
    if (html.content.find(ref) == std::string::npos) fail("/index.html does not load " + ref);
  }
}

// A double-quoted assembler string.
std::string quoted(const std::string& text) {
  // The text goes inside a C++ string literal of assembler source, so the surrounding quotes are
  // written as backslash-quote, which the compiler turns into plain quotes for the assembler.
  std::string out = "\\\"";
  for (const char c : text) {
    // A quote or backslash gets three backslashes before it: for a path a"b the source holds a,
    // three backslashes, a quote and b, which C++ reduces to a backslash and a quote, and the
    // assembler reads back as a"b.
    if (c == '"' || c == '\\') out += "\\\\\\";
    out += c;
  }
  return out + "\\\"";
}

// Emits a source that embeds the blob in a read-only section with .incbin, using an absolute path
// so it does not depend on where the assembler runs; blob_size must be the sum of the compressed
// sizes for the declared array to match the section.
std::string table_source(const std::vector<File>& files, const fs::path& blob, std::size_t blob_size) {
  std::ostringstream s;
  s << "// Generated by page_table_gen from the page's build.\n"
       "#include \"page/page_assets.hpp\"\n\n"
       "__asm__(\".pushsection .rodata.velotra_page,\\\"a\\\",@progbits\\n\"\n"
       "        \".globl velotra_page_blob\\n\"\n"
       "        \".hidden velotra_page_blob\\n\"\n"
       "        \".type velotra_page_blob, @object\\n\"\n"
       "        \"velotra_page_blob:\\n\"\n"
       "        \".incbin "
    << quoted(fs::absolute(blob).string())
    << "\\n\"\n"
       "        \".size velotra_page_blob, .-velotra_page_blob\\n\"\n"
       "        \".popsection\\n\");\n\n"
       "extern \"C\" __attribute__((visibility(\"hidden\"))) const char velotra_page_blob["
    << blob_size
    << "];\n\n"
       "namespace velotra_desktop_lib::page {\n"
       "namespace {\n"
       "constinit const shell::EmbeddedAsset kAssets[] = {\n";
  // Each span starts where the previous one ended, in main's concatenation order: compressed sizes
  // 10 and 20 give offsets 0 and 10, and 30 in all.
  std::size_t offset = 0;
  for (const auto& f : files) {
    // Each entry holds the site path, the compressed bytes' pointer and length, the encoding, and
    // the uncompressed size.
    s << "    {\"" << f.path << "\", {velotra_page_blob + " << offset << ", " << f.compressed.size()
      << "}, shell::AssetEncoding::Brotli, " << f.content.size() << "},\n";
    offset += f.compressed.size();
  }
  s << "};\n"
       "}  // namespace\n\n"
       "std::span<const shell::EmbeddedAsset> page_assets() { return kAssets; }\n"
       "}  // namespace velotra_desktop_lib::page\n";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  // The page's build directory, the blob to write and the C++ source to write.
  if (argc != 4) fail("usage: page_table_gen DIST BLOB SOURCE");
  const fs::path dist = argv[1];
  const fs::path blob_path = argv[2];
  const fs::path source_path = argv[3];

  std::vector<File> files = read_page(dist);
  // Checked before compressing, so a page of the wrong shape fails without writing either output.
  check_page(files);
  std::string blob;
  for (auto& f : files) {
    f.compressed = compress(f);
    blob += f.compressed;
  }
  // The blob is written before the source that includes it with .incbin.
  write_if_changed(blob_path, blob);
  write_if_changed(source_path, table_source(files, blob_path, blob.size()));
  return 0;
}
