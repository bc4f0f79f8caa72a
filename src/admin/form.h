// Form values of admin requests: the body of a POST (URL-encoded or multipart) wins over the
// query string, as browsers' forms and scripts expect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv::http {
struct Request;
}

namespace sv {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Parses "a=1&b=2": "+" is a blank, %XX a byte; a pair with a bad escape or a ";" is skipped.
FormPairs parseQuery(std::string_view text);

// The first value of `name` in the query string only, or nothing.
std::optional<std::string> queryValue(const http::Request& req, std::string_view name);

// The first value of `name` from the body of a POST, PUT or PATCH request (URL-encoded, or the
// non-file parts of multipart), else from the query string; "" when absent.
std::string formValue(const http::Request& req, std::string_view name);

// Removes leading and trailing white space, Unicode blanks (no-break space, ideographic space, ...)
// included, as typed or pasted into a form field.
std::string_view trimFormSpace(std::string_view text);

}  // namespace sv
