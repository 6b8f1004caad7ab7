/*
 * Instantiates the block store, its two block tables and the damped factorisation for double,
 * matching the extern template declarations for the class and tables.
 */
#include "aft/solver/nested_block_store_impl.hpp"

namespace aft {

template class NestedBlockStore<double>;
template struct NestedBlockStore<double>::BlockTable<NestedBlockStore<double>::SmallMatrix>;
template struct NestedBlockStore<double>::BlockTable<NestedBlockStore<double>::Matrix>;
template bool solveDampedLdlt<double>(NestedBlockStore<double>::Solver &,
                                     const NestedBlockStore<double>::Matrix &, double);

}  // namespace aft
