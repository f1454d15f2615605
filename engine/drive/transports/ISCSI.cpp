/*
 * Carries SCSI request blocks to a logical unit on an iSCSI target through libiscsi. Opening
 * parses the URL, logs in and hands the connected context to a transport, which then owns it until
 * its destructor logs out. Each command is one synchronous task whose status, sense and byte count
 * are copied back into the caller's block. Without the library, opening fails with a reason.
 */
#include "drive/transports/ISCSI.h"

#include <cerrno>
#include <cstring>

#ifdef KELBURN_HAVE_LIBISCSI
extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}
#endif

namespace kel {

#ifdef KELBURN_HAVE_LIBISCSI
namespace {

constexpr const char* kInitiator = "iqn.2026-01.org.kelburn:initiator";
constexpr int kConnectTimeoutSeconds = 10;

// One session to one LUN, kept for the life of the drive entry: giving up the handle between
// commands (CloseFH) does not end the session, as reconnecting for every command would make
// each one cost a login.
class TISCSITransport final : public TTransport {
 public:
  TISCSITransport(iscsi_context* context, int lun) : iscsi_(context), lun_(lun) {}
  ~TISCSITransport() override {
    iscsi_logout_sync(iscsi_);
    iscsi_destroy_context(iscsi_);
  }

  uint8_t Send(TSRB_ExecSCSICmd& srb, TTransferResult& result) override {
    result = TTransferResult{};
    // Without a buffer the length is 0, which makes both directions false and sends the command
    // with no data phase.
    uint32_t length = srb.SRB_BufPointer ? srb.SRB_BufLen : 0;
    bool in = length && (srb.SRB_Flags & SRB_FLAG_DATA_IN), out = length && (srb.SRB_Flags & SRB_FLAG_DATA_OUT);
    scsi_task* task = scsi_create_task(srb.SRB_CDBLen, srb.CDBByte,
                                       in ? SCSI_XFER_READ : out ? SCSI_XFER_WRITE : SCSI_XFER_NONE, int(length));
    if (!task) return Undelivered(srb, result, ENOMEM);
    // Replies land straight in the caller's buffer.
    if (in) scsi_task_add_data_in_buffer(task, int(length), srb.SRB_BufPointer);
    iscsi_data data{length, srb.SRB_BufPointer};
    scsi_task* done = iscsi_scsi_command_sync(iscsi_, lun_, task, out ? &data : nullptr);
    // No answer, or a status made up by the library, means there is no SCSI status to pass on, so
    // the command counts as undelivered.
    if (!done || task->status == SCSI_STATUS_ERROR || task->status == SCSI_STATUS_CANCELLED) {
      scsi_free_scsi_task(task);
      return Undelivered(srb, result, EIO);
    }
    srb.SRB_TargStat = uint8_t(task->status);
    if (task->status == SCSI_STATUS_CHECK_CONDITION) {
      // The library hands over decoded sense, so the fixed format that callers read is rebuilt
      // here. Its ascq holds both codes: 0x2102 becomes 21h in byte 12 and 02h in byte 13.
      std::memset(srb.SenseArea, 0, sizeof srb.SenseArea);
      srb.SenseArea[0] = 0x70;
      srb.SenseArea[2] = uint8_t(task->sense.key);
      srb.SenseArea[7] = 10;
      srb.SenseArea[12] = uint8_t(task->sense.ascq >> 8);
      srb.SenseArea[13] = uint8_t(task->sense.ascq);
    }
    if (in) {
      // A short reply is no error: 2048 bytes asked for with an underflow of 1536 count as 512
      // transferred.
      int residual = task->residual_status == SCSI_RESIDUAL_UNDERFLOW ? int(task->residual) : 0;
      result.transferred = uint32_t(std::max(0, int(length) - residual));
    } else if (out) {
      result.transferred = length;
    }
    srb.SRB_Status = task->status == SCSI_STATUS_GOOD ? SS_COMP : SS_ERR;
    scsi_free_scsi_task(task);
    return srb.SRB_Status;
  }

 private:
  iscsi_context* iscsi_;
  int lun_;
};

}  // namespace

// Every failure after the context exists must destroy it here, since no transport owns it yet.
std::shared_ptr<TTransport> OpenISCSI(const std::string& url, uint32_t& error, std::string& why) {
  iscsi_context* iscsi = iscsi_create_context(kInitiator);
  if (!iscsi) {
    error = ENOMEM;
    why = "cannot create an iSCSI context";
    return nullptr;
  }
  iscsi_url* parsed = iscsi_parse_full_url(iscsi, url.c_str());
  if (!parsed) {
    error = EINVAL;
    why = std::string("bad iSCSI URL: ") + iscsi_get_error(iscsi);
    iscsi_destroy_context(iscsi);
    return nullptr;
  }
  iscsi_set_targetname(iscsi, parsed->target);
  iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
  iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE_CRC32C);
  iscsi_set_timeout(iscsi, kConnectTimeoutSeconds);
  // Copied because the parsed URL is freed before the transport is made.
  int lun = parsed->lun;
  bool ok = iscsi_full_connect_sync(iscsi, parsed->portal, lun) == 0;
  iscsi_destroy_url(parsed);
  if (!ok) {
    error = ECONNREFUSED;
    // The error text belongs to the context, so it is read before the context is destroyed.
    why = std::string("cannot reach ") + url + ": " + iscsi_get_error(iscsi);
    iscsi_destroy_context(iscsi);
    return nullptr;
  }
  // The time limit is for connecting only; 0 lifts it, as a blank or a session close may run far
  // longer than ten seconds.
  iscsi_set_timeout(iscsi, 0);
  return std::make_shared<TISCSITransport>(iscsi, lun);
}

#else

std::shared_ptr<TTransport> OpenISCSI(const std::string& url, uint32_t& error, std::string& why) {
  error = ENOSYS;
  why = "this build has no iSCSI support (libiscsi was not found): " + url;
  return nullptr;
}

#endif

}  // namespace kel
