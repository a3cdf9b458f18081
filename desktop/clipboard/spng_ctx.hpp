#pragma once

#include <spng.h>

#include <memory>

namespace larkspire::desktop {

// A libspng context, freed with it.
struct SpngCtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngCtxFree>;

}  // namespace larkspire::desktop
