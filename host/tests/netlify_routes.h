// The Netlify answers the command-line tests need: a created site "s-1" whose deploy is live at
// https://fresh.netlify.app.
#pragma once

#include "fake_server.h"

namespace korimbel::testing {

inline void add_fresh_site_routes(FakeServer& fake) {
  fake.Get(R"(/api/v1/sites/([^/]+))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"s-1","name":"fresh","published_deploy":null})", "application/json");
  });
  fake.Post("/api/v1/sites", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"id":"s-1","name":"fresh"})", "application/json");
  });
  fake.Post(
      R"(/api/v1/sites/([^/]+)/deploys)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":"d-1","url":"https://fresh.netlify.app"})", "application/json");
      });
}

}  // namespace korimbel::testing
