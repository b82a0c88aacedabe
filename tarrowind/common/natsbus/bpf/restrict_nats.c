// Refuses connects to the agent's broker on 127.0.0.1 unless the connecting
// user is in allowed_uids. Runs for every connect below the cgroup it is
// attached to; anything that is not a connect to the broker passes.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u16);
} nats_port SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16);
  __type(key, __u32);
  __type(value, __u8);
} allowed_uids SEC(".maps");

static __always_inline int check_port_and_user(__u32 user_port) {
  __u32 key = 0;
  __u16 *port = bpf_map_lookup_elem(&nats_port, &key);
  if (!port) return 1;
  if (user_port != (__u32)bpf_htons(*port)) return 1;
  __u32 uid = (__u32)bpf_get_current_uid_gid();
  if (bpf_map_lookup_elem(&allowed_uids, &uid)) return 1;
  return 0;
}

SEC("cgroup/connect4")
int restrict_nats_connect(struct bpf_sock_addr *ctx) {
  if (ctx->user_ip4 != bpf_htonl(0x7f000001)) return 1;
  return check_port_and_user(ctx->user_port);
}

// A dual-stack socket reaches 127.0.0.1 as ::ffff:127.0.0.1 through the
// IPv6 hook, which the IPv4 program never sees.
SEC("cgroup/connect6")
int restrict_nats_connect6(struct bpf_sock_addr *ctx) {
  if (ctx->user_ip6[0] != 0 || ctx->user_ip6[1] != 0 || ctx->user_ip6[2] != bpf_htonl(0x0000ffff) ||
      ctx->user_ip6[3] != bpf_htonl(0x7f000001))
    return 1;
  return check_port_and_user(ctx->user_port);
}

char _license[] SEC("license") = "GPL";
