// The catalogue of built-in tools: every toolbox with its tools' names, descriptions and input
// schemas, as the assistant reads them.
#include "askmate/builtin/builtin.h"

namespace norvak::askmate::builtin {

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without a copy. LoadToolboxes parses it at run time, not the compiler: a missing comma here
// builds well and then fails every listing. The top-level keys are the names under which the
// configuration switches the toolboxes. A tool's name is also the key of the dispatch, and its
// property names are the ones the handlers look up, such as "container_id" for stop_container, so
// a rename has to be made on both sides.
std::string_view catalogue() {
  // The raw literal ends at a closing parenthesis followed by json and a quote, so quotes and
  // parentheses such as "(write)." need no escaping, but that sequence may not occur in the text.
  // A backslash would reach the JSON parser as it stands. An "arch" list limits a tool to the
  // named platforms, spelled as platform() spells them; left out, the tool is listed on all. The
  // mark {{os_info}} is replaced when the tools are listed, once per description. A new tool that
  // should wait for the user's consent also needs its name in AsksFirst, as nothing in this text
  // says so.
  return R"json({
  "developer": {
    "description": "General tools for software development: fetching web content, running Git commands and working with files.",
    "tools": [
      {"name": "fetch", "description": "Fetch a web page by its URL and return its content.",
       "inputSchema": {"type": "object", "properties": {"url": {"type": "string", "description": "The URL to fetch."}}, "required": ["url"]}},
      {"name": "get_command_help", "description": "Get help for a command-line command by running it with a help flag. Use it to learn a command's options, or when run_command fails with unclear errors.",
       "inputSchema": {"type": "object", "properties": {
         "command": {"type": "string", "description": "The command, one word or several (such as 'git commit'); the help flag is appended."},
         "help_flag": {"type": "string", "description": "The flag that asks for help, instead of the default '--help'."}}, "required": ["command"]}},
      {"name": "run_command", "description": "Run a command on the user's machine to get information or to solve the user's problem. OS in use: {{os_info}}.",
       "inputSchema": {"type": "object", "properties": {
         "command": {"type": "string", "description": "The command line; it may use pipes, redirections and chaining. Give the variant for the operating system in use and non-interactive flags."}}, "required": ["command"]}},
      {"name": "filesystem", "description": "Read, write, list and inspect files in the working directory. A write first keeps the file's earlier content as a .bak backup.",
       "inputSchema": {"type": "object", "properties": {
         "operation": {"type": "string", "description": "What to do.", "enum": ["read", "write", "list", "stat"]},
         "path": {"type": "string", "description": "The path relative to the working directory, with forward slashes on every platform."},
         "content": {"type": "string", "description": "What to write (write)."},
         "append": {"type": "boolean", "description": "Append instead of replacing the file (write)."},
         "pattern": {"type": "string", "description": "A glob that the names must match (list)."},
         "recursive": {"type": "boolean", "description": "List the whole tree below the path (list)."},
         "max_size_kb": {"type": "number", "description": "The largest file to read, in kilobytes; 1024 by default (read)."}}, "required": ["operation", "path"]}},
      {"name": "git", "description": "Run git with the given arguments in the working directory.",
       "inputSchema": {"type": "object", "properties": {"args": {"type": "array", "items": {"type": "string"}, "description": "The arguments of git."}}, "required": ["args"]}}
    ]
  },
  "norvak": {
    "description": "Working with the user's containers, images and volumes.",
    "tools": [
      {"name": "inspect", "description": "Inspect any engine object (container, image, volume, network) by its id or name.",
       "inputSchema": {"type": "object", "properties": {"id": {"type": "string", "description": "The object's id or name."}}}},
      {"name": "run_container", "description": "Run a container. For a database ask for an image such as postgres or mysql with its password variable and a published port; for a web server an image such as nginx with a published port.",
       "inputSchema": {"type": "object", "properties": {"args": {"type": "array", "items": {"type": "string"}, "description": "The arguments of 'norvak run'."}}}},
      {"name": "list_containers", "description": "List all containers.",
       "inputSchema": {"type": "object", "properties": {"flags": {"type": "array", "items": {"type": "string"}, "description": "Flags of 'norvak ps'."}}}},
      {"name": "remove_containers", "description": "Remove one or more containers.",
       "inputSchema": {"type": "object", "properties": {"containers": {"type": "array", "items": {"type": "string"}, "description": "The containers' ids or names."}}}},
      {"name": "stop_container", "description": "Stop a container.",
       "inputSchema": {"type": "object", "properties": {"container_id": {"type": "string", "description": "The container's id or name."}}}},
      {"name": "fetch_container_logs", "description": "Fetch a container's logs.",
       "inputSchema": {"type": "object", "properties": {"container_id": {"type": "string", "description": "The container's id or name."}}}},
      {"name": "list_volumes", "description": "List all volumes.", "inputSchema": {"type": "object"}},
      {"name": "remove_volume", "description": "Remove a volume.",
       "inputSchema": {"type": "object", "properties": {"volume_name": {"type": "string", "description": "The volume's name."}}}},
      {"name": "create_volume", "description": "Create a volume.",
       "inputSchema": {"type": "object", "properties": {"volume_name": {"type": "string", "description": "The volume's name."}}}},
      {"name": "list_images", "description": "List all images.",
       "inputSchema": {"type": "object", "properties": {"flags": {"type": "array", "items": {"type": "string"}, "description": "Flags of 'norvak images'."}}}},
      {"name": "remove_images", "description": "Remove one or more images.",
       "inputSchema": {"type": "object", "properties": {"images": {"type": "array", "items": {"type": "string"}, "description": "The images' ids or references."}}}},
      {"name": "pull_image", "description": "Pull an image.",
       "inputSchema": {"type": "object", "properties": {"image_name": {"type": "string", "description": "The image's reference."}}}},
      {"name": "push_image", "description": "Push an image.",
       "inputSchema": {"type": "object", "properties": {"image_name": {"type": "string", "description": "The image's reference."}}}},
      {"name": "build_image", "description": "Build an image from the working directory.",
       "inputSchema": {"type": "object", "properties": {
         "flags": {"type": "array", "items": {"type": "string"}, "description": "Flags of 'norvak build'."},
         "image_name": {"type": "string", "description": "The tag of the built image."}}}},
      {"name": "tag_image", "description": "Tag an image.",
       "inputSchema": {"type": "object", "properties": {
         "source_image_name": {"type": "string", "description": "The image to tag."},
         "target_image_name": {"type": "string", "description": "The new reference."}}}},
      {"name": "list_models", "description": "List all local models.", "inputSchema": {"type": "object"}, "arch": ["darwin/arm64"]},
      {"name": "run_model", "description": "Query a local model with a prompt.",
       "inputSchema": {"type": "object", "properties": {
         "model_name": {"type": "string", "description": "The model."},
         "prompt": {"type": "string", "description": "The prompt."}}, "required": ["model_name", "prompt"]}, "arch": ["darwin/arm64"]},
      {"name": "pull_model", "description": "Pull a model.",
       "inputSchema": {"type": "object", "properties": {"model_name": {"type": "string", "description": "The model."}}}, "arch": ["darwin/arm64"]},
      {"name": "remove_model", "description": "Remove a model.",
       "inputSchema": {"type": "object", "properties": {"model_name": {"type": "string", "description": "The model."}}}, "arch": ["darwin/arm64"]}
    ]
  },
  "kubernetes": {
    "description": "Working with the user's Kubernetes cluster.",
    "tools": [
      {"name": "list_namespaces", "description": "List all namespaces of the cluster.", "inputSchema": {"type": "object"}},
      {"name": "list_pods", "description": "List the pods of a namespace.",
       "inputSchema": {"type": "object", "properties": {"namespace": {"type": "string", "description": "The namespace."}}}},
      {"name": "list_nodes", "description": "List the cluster's nodes.",
       "inputSchema": {"type": "object", "properties": {"namespace": {"type": "string", "description": "The namespace."}}}},
      {"name": "list_deployments", "description": "List the deployments of a namespace.",
       "inputSchema": {"type": "object", "properties": {"namespace": {"type": "string", "description": "The namespace."}}}},
      {"name": "list_services", "description": "List the services of a namespace.",
       "inputSchema": {"type": "object", "properties": {"namespace": {"type": "string", "description": "The namespace."}}}},
      {"name": "create_deployment", "description": "Create a deployment from an image, exposing a port.",
       "inputSchema": {"type": "object", "properties": {
         "image": {"type": "string", "description": "The image."},
         "namespace": {"type": "string", "description": "The namespace."},
         "port": {"type": "string", "description": "The container port."}}}},
      {"name": "expose_deployment", "description": "Expose a deployment on a port.",
       "inputSchema": {"type": "object", "properties": {
         "deployment": {"type": "string", "description": "The deployment."},
         "namespace": {"type": "string", "description": "The namespace."},
         "port": {"type": "string", "description": "The service port."},
         "targetPort": {"type": "string", "description": "The container port."}}}},
      {"name": "remove_deployment", "description": "Remove a deployment.",
       "inputSchema": {"type": "object", "properties": {
         "deployment": {"type": "string", "description": "The deployment."},
         "namespace": {"type": "string", "description": "The namespace."}}}},
      {"name": "remove_service", "description": "Remove a service.",
       "inputSchema": {"type": "object", "properties": {
         "namespace": {"type": "string", "description": "The namespace."},
         "service": {"type": "string", "description": "The service."}}}},
      {"name": "get_pod_logs", "description": "Get the logs of a pod.",
       "inputSchema": {"type": "object", "properties": {
         "namespace": {"type": "string", "description": "The namespace."},
         "pod": {"type": "string", "description": "The pod."}}}}
    ]
  },
  "lookward": {
    "description": "Tools of the image-analysis command.",
    "tools": [
      {"name": "search_for_cves", "description": "Analyse an image, a project folder or another artifact for known vulnerabilities. Artifact types: image (an engine image, else a registry image), local_image (the local image store only), registry_image (the registry only), oci_dir (an OCI layout folder), archive (an archive from the engine's save command), filesystem (a local folder or file), sbom (an SBOM file).",
       "inputSchema": {"type": "object", "properties": {
         "artifact_type": {"type": "string", "description": "The kind of artifact.", "enum": ["image", "local_image", "registry_image", "oci_dir", "archive", "filesystem", "sbom"]},
         "artifact_path": {"type": "string", "description": "An image reference or a path; '.' for the current directory unless the user names another."},
         "flags": {"type": "array", "items": {"type": "string"}, "description": "More flags of the cves sub-command."}}, "required": ["artifact_type", "artifact_path"]}},
      {"name": "get_security_recommendations", "description": "Analyse an artifact for base-image update recommendations. Artifact types: image (an engine image, else a registry image), local_image (the local image store only), registry_image (the registry only), oci_dir (an OCI layout folder), archive (an archive from the engine's save command), filesystem (a local folder or file).",
       "inputSchema": {"type": "object", "properties": {
         "artifact_type": {"type": "string", "description": "The kind of artifact.", "enum": ["image", "local_image", "registry_image", "oci_dir", "archive", "filesystem"]},
         "artifact_path": {"type": "string", "description": "An image reference or a path; '.' for the current directory unless the user names another."},
         "flags": {"type": "array", "items": {"type": "string"}, "description": "More flags of the recommendations sub-command."}}, "required": ["artifact_type", "artifact_path"]}}
    ]
  }
})json";
}

}  // namespace norvak::askmate::builtin
