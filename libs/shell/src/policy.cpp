// The page's content policy and the types its files are served with.
#include "shell/shell.hpp"

namespace shell {

namespace {

// Splits on ';', trims only space characters from both ends and drops empty parts; for example "a
// b; ;c" gives "a b" and "c".
std::vector<std::string_view> split_directives(std::string_view policy) {
  std::vector<std::string_view> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.push_back(part);
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

// The name is everything before the first space, or the whole directive when it has none.
std::string_view directive_name(std::string_view directive) { return directive.substr(0, directive.find(' ')); }

}  // namespace

// Rejoins the directives with "; " and adds the hashes to each script-src. With no script-src, one
// is appended that starts from default-src's sources or 'self'. For "default-src 'self' data:" and
// hash H the result is "default-src 'self' data:; script-src 'self' data: H".
std::string compose_csp(std::string_view policy, const std::vector<std::string>& script_hashes) {
  const auto directives = split_directives(policy);
  std::string out;
  auto append = [&out](std::string_view text) {
    if (!out.empty()) out += "; ";
    out += text;
  };
  bool has_script = false;
  std::string_view default_sources = "'self'";
  for (const auto d : directives) {
    // 12 is the length of "default-src ", so this takes the sources after the name; a bare
    // default-src keeps 'self'.
    if (directive_name(d) == "default-src" && d.size() > 12) default_sources = d.substr(12);
  }
  for (const auto d : directives) {
    if (directive_name(d) == "script-src" && !script_hashes.empty()) {
      has_script = true;
      std::string widened(d);
      for (const auto& h : script_hashes) widened += " " + h;
      append(widened);
    } else {
      append(d);
    }
  }
  if (!has_script && !script_hashes.empty()) {
    std::string script = "script-src " + std::string(default_sources);
    for (const auto& h : script_hashes) script += " " + h;
    append(script);
  }
  return out;
}

// Matches the text after the last dot exactly and case-sensitively, so "a.PNG", "a.tar.gz" and a
// path with no dot all fall through to application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTable[] = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"css", "text/css"},          {"woff2", "font/woff2"},
      {"png", "image/png"},  {"svg", "image/svg+xml"},  {"json", "application/json"}, {"ico", "image/x-icon"},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

}  // namespace shell
