#pragma once

// Offered by a transport whose requests run on an executor of its own (the
// HTTP thread). A sync run delivers a batch's entries from there: each
// request starts where the transport's I/O already is and its outcome comes
// back on the same thread, instead of every entry hopping there and back.

#include <boost/asio/any_io_executor.hpp>

namespace qv_sync {

class DeliveryExecutor {
 public:
  virtual ~DeliveryExecutor() = default;
  // Short work only runs there: whatever blocks it holds every request back.
  virtual boost::asio::any_io_executor delivery_executor() const = 0;
};

}  // namespace qv_sync
