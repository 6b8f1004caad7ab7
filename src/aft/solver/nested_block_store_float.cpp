/*
 * Instantiates the block store, its two block tables and the damped factorisation for float,
 * matching the extern template declarations for the class and tables.
 */
#include "aft/solver/nested_block_store_impl.hpp"

namespace aft {

template class NestedBlockStore<float>;
template struct NestedBlockStore<float>::BlockTable<NestedBlockStore<float>::SmallMatrix>;
template struct NestedBlockStore<float>::BlockTable<NestedBlockStore<float>::Matrix>;
template bool solveDampedLdlt<float>(NestedBlockStore<float>::Solver &,
                                     const NestedBlockStore<float>::Matrix &, float);

}  // namespace aft
