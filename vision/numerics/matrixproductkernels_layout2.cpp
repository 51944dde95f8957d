// Entries of layout 2 of the product kernel table: transposed-B products, C = A*Bt.

#include "vision/numerics/matrixproductkerneltile.h"

namespace orvanta::numerics::detail {

MPK_INSTANTIATE_LAYOUT(2)

} // namespace orvanta::numerics::detail
