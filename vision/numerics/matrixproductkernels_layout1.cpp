// Entries of layout 1 of the product kernel table: transposed-A products, C = At*B.

#include "vision/numerics/matrixproductkerneltile.h"

namespace orvanta::numerics::detail {

MPK_INSTANTIATE_LAYOUT(1)

} // namespace orvanta::numerics::detail
