// The names a site's files are never published under, wherever they stand in its tree: the
// application's project file and the folders of development tools. Publishing leaves them out,
// and the preview keeps them from the local network.
#pragma once

#include <array>
#include <string_view>

namespace korimbel::base {

inline constexpr std::array<std::string_view, 4> kNeverPublishedNames{"projekt.json", "__pycache__",
                                                                      ".git", ".vscode"};

}  // namespace korimbel::base
