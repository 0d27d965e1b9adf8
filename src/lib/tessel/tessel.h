// The signed-token library: scopes, claims, trust bundles, verification and minting of
// tessels. It depends on nothing of the service.
#pragma once

#include "lib/tessel/bundle.h"
#include "lib/tessel/claims.h"
#include "lib/tessel/errors.h"
#include "lib/tessel/scope.h"
#include "lib/tessel/sign.h"
#include "lib/tessel/verifier.h"
