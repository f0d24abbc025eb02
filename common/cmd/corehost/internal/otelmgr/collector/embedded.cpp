// The collector configurations the program carries, one per namespace.
#include "common/cmd/corehost/internal/otelmgr/collector/embedded.h"

namespace norvak::corehost::otelmgr::collector {

const std::map<std::string, std::string_view>& EmbeddedConfigs() {
  static const std::map<std::string, std::string_view> files = {
      {"user_analytics_otelcol.yaml", R"(receivers:
  otlp/user_analytics:
    protocols:
      grpc: ${orlumo:user_analytics_socket}
exporters:
  debug/user_analytics: {}
)"},
      {"compose_team_otelcol.yaml", R"(processors:
  compose_cmd_processor/compose_team:
    max_commands: 250
    tracking_session_window: 28800s
    limit_for_restricted_commands: 10
    restricted_commands: ps,exec,stats
  compose_project_key/compose_team: {}
  filter/compose_team:
    error_mode: propagate
    traces:
      span:
        - not IsMatch(resource.attributes["service.name"], "^(?:compose)$")
        - resource.attributes["service.name"] == "compose" and name == "project/up" and attributes["orlumo.project.throttled"] == true
  batch/compose_team: {}
connectors:
  composeFlagMetricsConnector/compose_team:
    scope: cli
    metric_name: cli.flag.counts
    metrics_flush_interval: 28800s
    aggregation_temporality: AGGREGATION_TEMPORALITY_CUMULATIVE
    service_allowed: compose
exporters:
  orlumo_segment/compose_team: {}
  composeFlagMetricsExporter/compose_team: {}
service:
  pipelines:
    traces/compose_team:
      receivers: [otlp/user_analytics]
      processors: [compose_cmd_processor/compose_team, compose_project_key/compose_team, filter/compose_team, batch/compose_team]
      exporters: [debug/user_analytics, orlumo_segment/compose_team, composeFlagMetricsConnector/compose_team]
    metrics/user_analytics:
      receivers: [composeFlagMetricsConnector/compose_team]
      exporters: [debug/user_analytics, composeFlagMetricsExporter/compose_team]
)"},
      {"translume_otelcol.yaml", R"(connectors:
  count/translume:
    spans:
      translume_convert:
        description: The number of use of translume convert command
        conditions:
          - resource.attributes["service.name"] == "translume" and name == "cli/convert"
exporters:
  orlumo_segment/translume:
    track_events:
      - name: eventRunTranslumeConvert
        when: metric.name == "translume_convert"
service:
  pipelines:
    traces/translume:
      receivers: [otlp/user_analytics]
      exporters: [count/translume]
    metrics/translume:
      receivers: [count/translume]
      exporters: [orlumo_segment/translume]
)"},
      {"cadenza_team_otelcol.yaml", R"(processors:
  batch/cadenza_team: {}
  filter/cadenza_team:
    error_mode: ignore
    metrics:
      metric:
        - not IsMatch(resource.attributes["service.name"], "^(?:cadenza).*$")
exporters:
  orlumo_segment/cadenza_team:
    track_events:
      - name: eventOstrelCliCommand
        when: metric.name == "cadenza_cli_command"
        body:
          - keep_keys(attributes, ["command", "flags", "duration_secs", "success"])
      - name: eventOstrelEngineCreation
        when: metric.name == "cadenza_daemon_engine_created"
        body:
          - keep_keys(attributes, ["user_plan", "engine_org", "engine_user", "engine_name", "engine_type", "engine_region", "remote_engine_context", "error_code", "success", "source"])
      - name: eventOstrelEngineDeletion
        when: metric.name == "cadenza_daemon_engine_deleted"
        body:
          - keep_keys(attributes, ["user_plan", "engine_org", "engine_user", "engine_name", "engine_type", "engine_region", "error_code", "success", "source"])
service:
  pipelines:
    metrics/cadenza_team:
      receivers: [otlp/user_analytics]
      processors: [filter/cadenza_team, batch/cadenza_team]
      exporters: [orlumo_segment/cadenza_team]
)"},
      {"system_telemetry_otelcol.yaml", R"(receivers:
  otlp/system_telemetry:
    protocols:
      grpc: ${orlumo:system_telemetry_socket}
processors:
  batch/system_telemetry: {}
exporters:
  debug/system_telemetry: {}
  otlphttp/system_telemetry:
    endpoint: ${orlumo:system_telemetry_upload_endpoint}
service:
  pipelines:
    traces/system_telemetry:
      receivers: [otlp/system_telemetry]
      processors: [batch/system_telemetry]
      exporters: [debug/system_telemetry, otlphttp/system_telemetry]
    metrics/system_telemetry:
      receivers: [otlp/system_telemetry]
      processors: [batch/system_telemetry]
      exporters: [debug/system_telemetry, otlphttp/system_telemetry]
)"},
  };
  return files;
}

}  // namespace norvak::corehost::otelmgr::collector
