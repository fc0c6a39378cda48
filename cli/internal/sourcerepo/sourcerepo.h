// Addresses of the GitHub repositories that file inputs may be taken from.
#pragma once

#include <string>
#include <string_view>

namespace sourcerepo {

// GitHub's web host, the one host repository addresses may name.
inline constexpr std::string_view kGitHubHost = "github.com";

// "https://github.com/<owner>/<repo>", as the messages show it.
std::string exampleURL();

// Empty when address is https://github.com/<owner>/<repo>: no user, query,
// fragment or trailing "/", the owner letters, digits and inner "-", the
// repository letters, digits, ".", "_" and "-" and not ending in ".git".
// Otherwise "the repository must be a URL like <example>", or for another
// host "only repositories on github.com are supported".
std::string Check(std::string_view address);

}  // namespace sourcerepo
