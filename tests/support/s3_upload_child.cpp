// A program that uploads one file to a bucket and exits 0 when it went up: the S3 transfer tests
// run it to have an upload they can kill with SIGKILL part of the way through.
//
//   tt_s3_upload_child ENDPOINT BUCKET KEY_ID NAME FILE STATE PART_SIZE   (the secret on standard input)
#include "net/s3/object_transfers.hpp"
#include "support/test_runtime.hpp"

#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  using namespace tessalytack;
  if (argc != 8)
    return 2;
  std::string secret;
  std::getline(std::cin, secret);
  auto http = std::make_shared<net::s3::BucketHttp>(*net::s3::bucket_http_client(testing::test_runtime(), "0.1.0"));
  http->part_size = std::stoull(argv[7]);
  auto client = net::s3::BucketClient::make(records::BucketSettings{.endpoint = argv[1],
                                                                    .region = "",
                                                                    .bucket = argv[2],
                                                                    .prefix = "",
                                                                    .path_style = true,
                                                                    .key_id = argv[3],
                                                                    .plain_http_ok = true},
                                            secret, std::move(http));
  if (!client)
    return 3;
  const auto done =
      net::s3::wait_for(testing::test_runtime(), net::s3::upload_object(*client, argv[4], argv[5], argv[6]),
                        net::s3::BucketResult<void>(std::unexpected(net::s3::BucketError::Offline)));
  if (!done) {
    std::cerr << done.error().describe() << "\n";
    return 1;
  }
  return 0;
}
