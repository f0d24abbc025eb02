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
      {"core_build_team_otelcol.yaml", R"(processors:
  filter/core_build_team/ingress:
    metrics:
      metric:
        - instrumentation_scope.name != "norvak.io/millctl"
        - 'not IsMatch(name, "^(command|source\\.(local|image)\\.transfer|exec\\.command|export\\.image|builder\\.idle)\\.time|lint\\.trigger\\.count$")'
  transform/core_build_team/statusattribute:
    metric_statements:
      - context: datapoint
        statements:
          - set(attributes["status"], "error") where metric.name == "command.time" and attributes["error.type"] != nil
          - set(attributes["status"], "completed") where metric.name == "command.time" and attributes["error.type"] == nil
          - set(attributes["status"], "canceled") where metric.name == "command.time" and attributes["error.type"] == "canceled"
          - delete_key(attributes, "error.type") where metric.name == "command.time"
  batch/core_build_team: {}
  metricstransform/core_build_team/aggregate:
    transforms:
      - include: command.time
        match_type: strict
        action: update
        operations:
          - action: aggregate_labels
            label_set: [command.name, command.options.hash, driver.type, status]
            aggregation_type: sum
      - include: source\.local\.transfer\.(time|io)
        match_type: regexp
        action: update
        operations: &perBuild
          - action: aggregate_labels
            label_set: [command.name, command.options.hash, driver.type]
            aggregation_type: sum
      - include: source\.image\.transfer\.(time|io)
        match_type: regexp
        action: update
        operations: *perBuild
      - include: exec.command.time
        match_type: strict
        action: update
        operations: *perBuild
      - include: export.image.time
        match_type: strict
        action: update
        operations: *perBuild
      - include: lint.trigger.count
        match_type: strict
        action: insert
        new_name: lint.trigger.total
        operations: *perBuild
  transform/core_build_team/renames:
    log_statements:
      - context: log
        statements:
          - set(attributes["command"], Concat([resource.attributes["service.name"], attributes["command.name"]], " "))
          - set(attributes["build_identifier"], attributes["command.options.hash"])
          - set(attributes["backend"], attributes["driver.type"])
          - set(attributes["millctl_version"], instrumentation_scope.version)
          - set(body["total_duration_ms"], body["sum"]["asDouble"]) where body["name"] == "command.time"
          - set(body["total_file_operations_time_ms"], body["sum"]["asDouble"]) where body["name"] == "source.local.transfer.time"
          - set(body["total_image_pull_time_ms"], body["sum"]["asDouble"]) where body["name"] == "source.image.transfer.time"
          - set(body["total_execution_operations_time_ms"], body["sum"]["asDouble"]) where body["name"] == "exec.command.time"
          - set(body["total_result_export_time_ms"], body["sum"]["asDouble"]) where body["name"] == "export.image.time"
          - set(body["total_idle_time_ms"], body["gauge"]["asDouble"]) where body["name"] == "builder.idle.time"
          - set(body["rules_triggered_count"], body["sum"]["asInt"]) where body["name"] == "lint.trigger.total"
          - 'set(body["rules_triggered_details"], ParseJSON(Concat(["{\"", attributes["lint.rule.name"], "\":", body["sum"]["asInt"], "}"], ""))) where body["name"] == "lint.trigger.count"'
          - keep_keys(attributes, ["command", "status", "build_identifier", "backend", "millctl_version"])
          - set(attributes["event.name"], "eventBuildStats")
          - keep_keys(body, ["total_duration_ms", "total_file_operations_time_ms", "total_image_pull_time_ms", "total_execution_operations_time_ms", "total_result_export_time_ms", "total_idle_time_ms", "rules_triggered_count", "rules_triggered_details"])
  merge/core_build_team:
    attributes: [build_identifier, backend]
  eventlimit/core_build_team:
    count: 100
    reset_interval: 24h
connectors:
  metricslog/core_build_team: {}
exporters:
  orlumo_segment/core_build_team: {}
service:
  pipelines:
    metrics/core_build_team:
      receivers: [otlp/user_analytics]
      processors: [filter/core_build_team/ingress, transform/core_build_team/statusattribute, batch/core_build_team, metricstransform/core_build_team/aggregate]
      exporters: [metricslog/core_build_team]
    logs/core_build_team:
      receivers: [metricslog/core_build_team]
      processors: [transform/core_build_team/renames, merge/core_build_team, eventlimit/core_build_team]
      exporters: [orlumo_segment/core_build_team]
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
      {"runtime_team_otelcol.yaml", R"(processors:
  filter/runtime_team:
    metrics:
      metric:
        - instrumentation_scope.name != "norvak_desktop"
  metricstransform/runtime_team/renames:
    transforms:
      - include: command.time
        match_type: strict
        action: update
        operations:
          - action: update_label
            label: command.name
            new_label: command
  transform/runtime_team/statusattribute:
    metric_statements:
      - context: datapoint
        statements:
          - set(attributes["status"], "failure") where metric.name == "command.time" and attributes["command.status.code"] != 0
          - set(attributes["status"], "success") where metric.name == "command.time" and attributes["command.status.code"] == 0
          - set(attributes["status"], "failure-file-not-found") where metric.name == "command.time" and attributes["command.status.code"] == 14
          - set(attributes["status"], "failure-compose-parse") where metric.name == "command.time" and attributes["command.status.code"] == 15
          - set(attributes["status"], "failure-cmd-syntax") where metric.name == "command.time" and attributes["command.status.code"] == 16
          - set(attributes["status"], "failure-build") where metric.name == "command.time" and attributes["command.status.code"] == 17
          - set(attributes["status"], "failure-pull") where metric.name == "command.time" and attributes["command.status.code"] == 18
          - set(attributes["status"], "canceled") where metric.name == "command.time" and attributes["command.status.code"] == 130
          - set(attributes["status"], "canceled") where metric.name == "command.time" and attributes["error.type"] == "canceled"
          - delete_key(attributes, "error.type") where metric.name == "command.time"
  transform/runtime_team/tty:
    metric_statements:
      - context: datapoint
        statements:
          - set(attributes["invocations_from_terminal"], "1") where metric.name == "command.time" and attributes["command.stdin.isatty"] == true
          - delete_matching_keys(attributes, "command.std*") where metric.name == "command.time"
  transform/runtime_team/millctl_plugin:
    metric_statements:
      - context: datapoint
        statements:
          - set(attributes["command"], "build") where attributes["command"] == "millctl build" and resource.attributes["service.name"] == "norvak"
exporters:
  legacy_usage/runtime_team: {}
service:
  pipelines:
    metrics/runtime_team:
      receivers: [otlp/user_analytics]
      processors: [filter/runtime_team, metricstransform/runtime_team/renames, transform/runtime_team/statusattribute, transform/runtime_team/tty, transform/runtime_team/millctl_plugin]
      exporters: [legacy_usage/runtime_team]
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
