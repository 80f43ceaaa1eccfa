// The server facade of the API and the handler groups that the composition
// root builds for it. Every group that no package fills yet answers 501.
#pragma once

#include <memory>

#include "http/http.hpp"

namespace velmo::app {

struct App;

struct facade;

// Builds the facade over the app's stores and returns the /api/v1 router
// for it; the facade lives in `holder`, which must outlive the router.
http::Handler apiRoutes(App& app, std::shared_ptr<facade>& holder);

}  // namespace velmo::app
