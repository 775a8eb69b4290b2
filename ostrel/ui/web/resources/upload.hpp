// The torrent-file upload resource ("upload"): stores the files a browser
// posts as multipart "file" fields for the caller's web session, so that a
// later call can add them by the server path it was answered.
#pragma once

#include "ostrel/ui/web/api/upload_store.hpp"
#include "ostrel/ui/web/resources/resource.hpp"

namespace ostrel::web {

class Auth;

class Upload : public Resource {
public:
    // Stores for the sessions `auth` keeps. Both outlive the resource.
    Upload(UploadStore& store, Auth& auth);

    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    UploadStore& store_;
    Auth& auth_;
};

}  // namespace ostrel::web
