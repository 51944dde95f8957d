// Entries of layout 3 of the product kernel table: transposed-result products, stored C = (A*B)t.

#include "vision/numerics/matrixproductkerneltile.h"

namespace orvanta::numerics::detail {

MPK_INSTANTIATE_LAYOUT(3)

} // namespace orvanta::numerics::detail
