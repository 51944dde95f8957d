// Entries of layout 0 of the product kernel table: plain products, C = A*B.

#include "vision/numerics/matrixproductkerneltile.h"

namespace orvanta::numerics::detail {

MPK_INSTANTIATE_LAYOUT(0)

} // namespace orvanta::numerics::detail
