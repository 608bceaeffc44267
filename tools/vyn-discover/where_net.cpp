// The machine's links, IPv4 addresses and routes, read with rtnetlink
// (libmnl). Netlink rather than /sys/class/net: it is what the kernel routes
// by, and it gives the link kind (veth, bridge, wireguard...) that sysfs
// only hints at. Only requests for what is there; nothing is changed.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ctime>
#include <memory>
#include <vector>

#include "where.h"

namespace vyn::cli {

namespace {

struct MnlClose {
    void operator()(mnl_socket *s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlClose>;

// The kernel fills a dump's messages up to 32 KiB when the reader has room.
constexpr std::size_t kBufferSize = 32768;

bool isVirtualType(unsigned short type) {
    switch (type) {
        case ARPHRD_NONE:
        case ARPHRD_VOID:
        case ARPHRD_PPP:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
            return true;
        default:
            return false;
    }
}

// Every attribute of one level by its type; later duplicates are ignored.
template <std::size_t N>
int collect(const nlattr *attr, void *data) {
    auto *table = static_cast<const nlattr **>(data);
    const int type = mnl_attr_get_type(attr);
    if (type >= 0 && static_cast<std::size_t>(type) < N && !table[type]) table[type] = attr;
    return MNL_CB_OK;
}

std::string stringAttr(const nlattr *attr) {
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return {};
    return mnl_attr_get_str(attr);
}

int onLink(const nlmsghdr *nlh, void *data) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
    auto *facts = static_cast<NetFacts *>(data);
    const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    const nlattr *tb[IFLA_MAX + 1] = {};
    if (mnl_attr_parse(nlh, sizeof *ifi, collect<IFLA_MAX + 1>, tb) < 0) return MNL_CB_OK;
    LocalLink l;
    l.index = static_cast<unsigned>(ifi->ifi_index);
    l.name = stringAttr(tb[IFLA_IFNAME]);
    l.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    l.virtualType = isVirtualType(ifi->ifi_type);
    if (tb[IFLA_LINKINFO] && mnl_attr_validate(tb[IFLA_LINKINFO], MNL_TYPE_NESTED) >= 0) {
        const nlattr *info[IFLA_INFO_MAX + 1] = {};
        if (mnl_attr_parse_nested(tb[IFLA_LINKINFO], collect<IFLA_INFO_MAX + 1>, info) >= 0)
            l.kind = stringAttr(info[IFLA_INFO_KIND]);
    }
    facts->links.push_back(std::move(l));
    return MNL_CB_OK;
}

int onAddress(const nlmsghdr *nlh, void *data) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
    auto *facts = static_cast<NetFacts *>(data);
    const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
    if (ifa->ifa_family != AF_INET) return MNL_CB_OK;
    const nlattr *tb[IFA_MAX + 1] = {};
    if (mnl_attr_parse(nlh, sizeof *ifa, collect<IFA_MAX + 1>, tb) < 0) return MNL_CB_OK;
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS the peer's on
    // a point-to-point link
    const nlattr *a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    if (!a || mnl_attr_validate(a, MNL_TYPE_U32) < 0) return MNL_CB_OK;
    facts->addresses.push_back(
        {ifa->ifa_index, ntohl(mnl_attr_get_u32(a)), static_cast<int>(ifa->ifa_prefixlen)});
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr *nlh, void *data) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    const nlattr *tb[RTA_MAX + 1] = {};
    if (mnl_attr_parse(nlh, sizeof(rtmsg), collect<RTA_MAX + 1>, tb) < 0) return MNL_CB_OK;
    if (tb[RTA_OIF] && mnl_attr_validate(tb[RTA_OIF], MNL_TYPE_U32) >= 0)
        *static_cast<std::optional<unsigned> *>(data) = mnl_attr_get_u32(tb[RTA_OIF]);
    return MNL_CB_STOP;
}

class NetlinkSource : public NetSource {
  public:
    NetFacts facts() override {
        NetFacts f;
        request(RTM_GETLINK, NLM_F_DUMP, onLink, &f);
        request(RTM_GETADDR, NLM_F_DUMP, onAddress, &f);
        return f;
    }

    std::optional<unsigned> routeOut(uint32_t address) override {
        std::optional<unsigned> oif;
        request(RTM_GETROUTE, 0, onRoute, &oif, address);
        return oif;
    }

  private:
    // One request and its answers (a dump until NLMSG_DONE, else the one
    // reply), each given to cb. Nothing on failure: what it finds is a hint.
    void request(uint16_t type, uint16_t flags, mnl_cb_t cb, void *data, uint32_t routeTo = 0) {
        if (!open()) return;
        std::vector<char> buf(kBufferSize);
        nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = NLM_F_REQUEST | flags;
        nlh->nlmsg_seq = ++seq_;
        if (type == RTM_GETROUTE) {
            auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
            rtm->rtm_family = AF_INET;
            rtm->rtm_dst_len = 32;
            mnl_attr_put_u32(nlh, RTA_DST, htonl(routeTo));
        } else if (type == RTM_GETLINK) {
            auto *ifi =
                static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
            ifi->ifi_family = AF_UNSPEC;
        } else {
            auto *ifa =
                static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
            ifa->ifa_family = AF_INET;
        }
        if (mnl_socket_sendto(sock_.get(), nlh, nlh->nlmsg_len) < 0) return;
        const unsigned portid = mnl_socket_get_portid(sock_.get());
        const bool dump = (flags & NLM_F_DUMP) != 0;
        for (;;) {
            ssize_t n = mnl_socket_recvfrom(sock_.get(), buf.data(), buf.size());
            if (n <= 0) return;
            int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq_, portid, cb, data);
            if (r <= MNL_CB_STOP || !dump) return;
        }
    }

    bool open() {
        if (sock_) return true;
        sock_.reset(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
        if (!sock_) return false;
        // the kernel answers at once; a second is for a machine under load
        timeval limit{1, 0};
        setsockopt(mnl_socket_get_fd(sock_.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (mnl_socket_bind(sock_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
            sock_.reset();
            return false;
        }
        return true;
    }

    MnlSocket sock_;
    unsigned seq_ = static_cast<unsigned>(time(nullptr));
};

}  // namespace

std::unique_ptr<NetSource> netlinkSource() { return std::make_unique<NetlinkSource>(); }

}  // namespace vyn::cli
