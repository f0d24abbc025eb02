// The public repositories of the public registry whose containers' settings may be reported:
// familiar names (official images bare, others "namespace/name"), separated by ";".
#include "common/cmd/corehost/internal/analytics/data/images/allowlist.h"

namespace norvak::corehost::analytics::data::images {

// Holds one string that isImageWhitelisted splits at the semicolons into a lookup set on its first
// call. The adjacent literals are joined with nothing between them, so the semicolon ending each
// row is what separates its last name from the next row's first: without it, archlinux and
// opensuse would become archlinuxopensuse and match neither. The last entry needs none. Names are
// compared whole and exactly, so a stray space or capital stops a match. The set's views point
// into this text.
const std::string_view kAllowList =
    "alpine;busybox;ubuntu;debian;centos;fedora;rockylinux;almalinux;amazonlinux;oraclelinux;archlinux;"
    "opensuse;photon;clearlinux;nginx;httpd;caddy;traefik;haproxy;tomcat;jetty;postgres;mysql;mariadb;"
    "mongo;redis;memcached;cassandra;couchdb;couchbase;elasticsearch;neo4j;influxdb;rethinkdb;arangodb;"
    "orientdb;percona;rabbitmq;eclipse-mosquitto;nats;zookeeper;solr;kibana;logstash;node;python;golang;"
    "openjdk;eclipse-temurin;amazoncorretto;ruby;php;perl;rust;gcc;erlang;elixir;haskell;julia;swift;"
    "dart;clojure;groovy;gradle;maven;hello-world;registry;wordpress;ghost;drupal;joomla;"
    "nextcloud;owncloud;redmine;mediawiki;matomo;sonarqube;jenkins;nexus3;vault;consul;telegraf;"
    "chronograf;kapacitor;bash;composer;pypy;r-base;mono;dotnet;buildpack-deps;bitnami/redis;"
    "bitnami/postgresql;bitnami/nginx;bitnami/mongodb;bitnami/mysql;bitnami/kafka;bitnami/rabbitmq;"
    "bitnami/zookeeper;grafana/grafana;grafana/loki;grafana/promtail;prom/prometheus;prom/alertmanager;"
    "prom/node-exporter;confluentinc/cp-kafka;confluentinc/cp-zookeeper;wurstmeister/kafka;"
    "jupyter/base-notebook;jupyter/scipy-notebook;jupyter/datascience-notebook;portainer/portainer-ce;"
    "minio/minio;localstack/localstack;testcontainers/ryuk;hashicorp/terraform;hashicorp/vault;"
    "hashicorp/consul";

}  // namespace norvak::corehost::analytics::data::images
