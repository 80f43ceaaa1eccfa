// The API's machinery for domain packages: answers and errors, request
// decoding, JSON, times, pagination, downloads and the request context
// values. The wire models are apart, one header per package,
// api/models/PACKAGE.gen.hpp, and api/models/shared.gen.hpp for the models
// several packages use: include the ones a file uses.
#pragma once

#include "api/context.hpp"
#include "api/decode.hpp"
#include "api/download.hpp"
#include "api/errors.hpp"
#include "api/json.hpp"
#include "api/keyset.hpp"
#include "api/models.hpp"
#include "api/page.hpp"
#include "api/time.hpp"
