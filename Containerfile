# Two stages on Debian 12: the build stage compiles with the -dev packages, the runtime stage
# holds the binary and only the shared libraries it needs. Build, from a checkout:
#   podman build --format docker --build-arg ZEDORED_COMMIT=$(git rev-parse --short=12 HEAD) \
#     -t zedored:0.10.0 .
# --format docker keeps HEALTHCHECK, which podman's default OCI format drops (docker build needs
# no such option). .git stays out of the build context, so the commit comes in as an argument:
# without it --version and zedored_build_info say "unknown".
FROM docker.io/library/debian:12 AS build
ARG ZEDORED_COMMIT=unknown
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ make cmake libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
      libcurl4-openssl-dev libhiredis-dev libssl-dev pkg-config ca-certificates \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt CMakePresets.json ./
COPY services services
COPY tools tools
RUN cmake --preset release -DZEDORED_COMMIT="${ZEDORED_COMMIT}" \
 && cmake --build --preset release -j"$(nproc)" --target zedored \
 && strip build/release/services/zedored/zedored

FROM docker.io/library/debian:12-slim AS runtime
ARG ZEDORED_COMMIT=unknown
LABEL org.opencontainers.image.title=zedored \
      org.opencontainers.image.revision=${ZEDORED_COMMIT}
# libcurl4 is opened at run time (dlopen of libcurl.so.4) once an API key is configured, so the
# binary's ELF entries do not name it; ca-certificates lets it verify the provider (and a
# rediss:// shared store). libhiredis0.14 and libssl3 are the shared store's client.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libc6 libgcc-s1 libstdc++6 libboost-url1.81.0 libcurl4 libhiredis0.14 libssl3 \
      ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --user-group --no-create-home --shell /usr/sbin/nologin zedored
COPY --from=build /src/build/release/services/zedored/zedored /usr/local/bin/zedored
USER 10001:10001
ENV PORT=8090
EXPOSE 8090
# bash's /dev/tcp keeps the image free of an HTTP client.
HEALTHCHECK --interval=10s --timeout=3s --start-period=5s --retries=3 \
  CMD ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/${PORT} && printf 'GET /healthz HTTP/1.0\\r\\n\\r\\n' >&3 && grep -q '\"status\":\"ok\"' <&3"]
# SIGTERM starts the drain: no new connections, requests in flight get up to 10 s, exit 0.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/zedored"]
