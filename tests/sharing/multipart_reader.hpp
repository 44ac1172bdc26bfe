// Reads a multipart/form-data body back into its parts, strictly enough that a malformed form fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sharing/https_test_server.hpp"

namespace kelvane::testing {

// Splits a multipart/form-data body at the boundary named in its Content-Type and returns the
// parts in order. read_form() moves one position from delimiter to delimiter, collects each part's
// headers and data, and asks disposition_parameter() for the quoted name and file name. A failed
// check drops the parts read so far and gives nullopt, so a caller never gets half a form.
struct FormPart {
  HeaderList headers;
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// The value of `key`="..." in a Content-Disposition header, if present.
inline std::optional<std::string> disposition_parameter(const std::string& disposition, const std::string& key) {
  // The leading "; " keeps a search for name from matching inside filename="b.png".
  const std::string marker = "; " + key + "=\"";
  std::size_t at = disposition.find(marker);
  if (at == std::string::npos) return std::nullopt;
  at += marker.size();
  std::size_t end = disposition.find('"', at);
  if (end == std::string::npos) return std::nullopt;
  return disposition.substr(at, end - at);
}

// The parts of `body`, or none when the body is not a well-formed form with the boundary of `content_type`.
inline std::optional<std::vector<FormPart>> read_form(const std::string& content_type, const std::string& body) {
  const std::string boundary_key = "boundary=";
  std::size_t boundary_at = content_type.find(boundary_key);
  if (content_type.rfind("multipart/form-data;", 0) != 0 || boundary_at == std::string::npos) return std::nullopt;
  // Takes everything after "boundary=", so the boundary must be the last parameter and unquoted:
  // boundary=XY gives --XY.
  const std::string delimiter = "--" + content_type.substr(boundary_at + boundary_key.size());

  std::vector<FormPart> parts;
  if (body.rfind(delimiter + "\r\n", 0) != 0) return std::nullopt;
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    FormPart part;
    std::size_t line_at = at;
    while (line_at < head_end) {
      std::size_t line_end = body.find("\r\n", line_at);
      if (line_end > head_end) line_end = head_end;
      std::string line = body.substr(line_at, line_end - line_at);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      part.headers.emplace_back(line.substr(0, colon), value);
      line_at = line_end + 2;
    }
    // The line break before a delimiter belongs to the delimiter, so "abc\r\n--XY" yields "abc",
    // and data that ends in a line break of its own keeps it.
    const std::string next = "\r\n" + delimiter;
    std::size_t data_end = body.find(next, head_end + 4);
    if (data_end == std::string::npos) return std::nullopt;
    part.data = body.substr(head_end + 4, data_end - head_end - 4);
    for (const auto& [key, value] : part.headers) {
      // Unlike in RecordedRequest::header(), case matters here.
      if (key == "Content-Disposition") {
        if (value.rfind("form-data", 0) != 0) return std::nullopt;
        auto name = disposition_parameter(value, "name");
        if (!name) return std::nullopt;
        part.name = *name;
        part.file_name = disposition_parameter(value, "filename");
      } else if (key == "Content-Type") {
        part.content_type = value;
      }
    }
    parts.push_back(std::move(part));
    at = data_end + next.size();
    // "--" after the delimiter ends the form, either at the very end of the body or with a line
    // break after it. A plain line break starts another part, and anything else fails.
    if (body.compare(at, 4, "--\r\n") == 0 || (body.compare(at, 2, "--") == 0 && at + 2 == body.size()))
      return parts;
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
}

}  // namespace kelvane::testing
