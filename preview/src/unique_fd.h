// The preview's descriptors are owned by the platform layer's one owner.
#pragma once

#include "korimbel/base/unique_fd.h"

namespace host_and_show::detail {

using UniqueFd = korimbel::base::UniqueFd;

}  // namespace host_and_show::detail
