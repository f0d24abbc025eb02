// The built-in rules: credentials whose format the issuing service fixes (a prefix, a length,
// an alphabet), private key blocks, tokens, and credentials assigned in configuration or
// written into connection addresses. A rule's pattern is kept tight enough that ordinary
// source code does not match it; generic ones also ask for an entropy.
#include "askmate/secretscan/secretscan.h"

#include "base/no_destructor.h"

namespace norvak::askmate::secretscan {

const std::vector<Rule>& BuiltinRules() {
  static const base::NoDestructor<std::vector<Rule>> rules(std::vector<Rule>{
      // Asymmetric private keys (PEM, OpenSSH, PGP).
      {"private-key", R"((-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----[A-Za-z0-9+/=\s:,.-]{64,}?-----END[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----))"},
      {"age-secret-key", R"(AGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58})"},
      // Cloud providers.
      {"aws-access-key-id", R"(\b((?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16})\b)"},
      {"aws-secret-access-key", R"((?i)aws_?secret_?access_?key\s*[:=]\s*["']?([A-Za-z0-9/+=]{40})\b)", 3.5},
      {"gcp-api-key", R"(\b(AIza[0-9A-Za-z_-]{35})\b)"},
      {"gcp-oauth-client-secret", R"(\b(GOCSPX-[A-Za-z0-9_-]{28})\b)"},
      {"gcp-oauth-access-token", R"(\b(ya29\.[0-9A-Za-z_-]{30,})\b)"},
      {"azure-storage-account-key", R"((?i)AccountKey=([A-Za-z0-9+/]{86}==))"},
      {"azure-ad-client-secret", R"(\b([a-zA-Z0-9_~.]{3}\dQ~[a-zA-Z0-9_~.-]{31,34})\b)", 3.0},
      {"alibaba-access-key-id", R"(\b(LTAI[a-zA-Z0-9]{20})\b)"},
      {"digitalocean-token", R"(\b(do[opr]_v1_[a-f0-9]{64})\b)"},
      {"heroku-api-key", R"((?i)heroku[a-z0-9_ .,-]{0,25}[=:]\s*["']?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)"},
      {"flyio-token", R"(\b(fo1_[\w-]{43})\b)"},
      {"scaleway-secret-key", R"((?i)scw[a-z0-9_ .-]{0,20}secret[a-z0-9_ .-]{0,10}[=:]\s*["']?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)"},
      {"databricks-token", R"(\b(dapi[a-f0-9]{32}(?:-\d)?)\b)"},
      {"hashicorp-vault-token", R"(\b(hvs\.[a-zA-Z0-9_-]{90,120})\b)"},
      {"terraform-cloud-token", R"(\b([a-z0-9]{14}\.atlasv1\.[a-z0-9_=-]{60,70})\b)"},
      {"pulumi-token", R"(\b(pul-[a-f0-9]{40})\b)"},
      {"doppler-token", R"(\b(dp\.pt\.[a-zA-Z0-9]{43})\b)"},
      {"planetscale-token", R"(\b(pscale_(?:tkn|pw|oauth)_[a-zA-Z0-9=._-]{32,64})\b)"},
      // Source hosting and continuous integration.
      {"github-pat", R"(\b(ghp_[0-9a-zA-Z]{36})\b)"},
      {"github-oauth-token", R"(\b(gho_[0-9a-zA-Z]{36})\b)"},
      {"github-app-token", R"(\b((?:ghu|ghs)_[0-9a-zA-Z]{36})\b)"},
      {"github-refresh-token", R"(\b(ghr_[0-9a-zA-Z]{36})\b)"},
      {"github-fine-grained-pat", R"(\b(github_pat_[0-9a-zA-Z_]{82})\b)"},
      {"gitlab-pat", R"(\b(glpat-[0-9a-zA-Z_-]{20})\b)"},
      {"gitlab-runner-token", R"(\b(glrt-[0-9a-zA-Z_-]{20})\b)"},
      {"gitlab-pipeline-trigger-token", R"(\b(glptt-[0-9a-f]{40})\b)"},
      {"bitbucket-app-password", R"(\b(ATBB[a-zA-Z0-9]{32})\b)"},
      {"atlassian-api-token", R"(\b(ATATT3[A-Za-z0-9_=-]{186})\b)"},
      {"linear-api-key", R"(\b(lin_api_[a-zA-Z0-9]{40})\b)"},
      {"postman-api-key", R"(\b(PMAK-[a-f0-9]{24}-[a-f0-9]{34})\b)"},
      // Package registries.
      {"npm-token", R"(\b(npm_[a-zA-Z0-9]{36})\b)"},
      {"npmrc-auth-token", R"(_authToken\s*=\s*([A-Za-z0-9_-]{20,}))", 3.5},
      {"pypi-token", R"(\b(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}))"},
      {"rubygems-token", R"(\b(rubygems_[a-f0-9]{48})\b)"},
      {"nuget-api-key", R"(\b(oy2[a-z0-9]{43})\b)"},
      {"clojars-token", R"((?i)\b(CLOJARS_[a-z0-9]{60})\b)"},
      // Messaging, e-mail and collaboration.
      {"slack-bot-token", R"(\b(xoxb-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*))"},
      {"slack-user-token", R"(\b(xox[pe](?:-[0-9]{10,13}){3}-[a-zA-Z0-9-]{28,34}))"},
      {"slack-app-token", R"((?i)\b(xapp-\d-[A-Z0-9]+-\d+-[a-z0-9]+))"},
      {"slack-webhook-url", R"((hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/]{43,56}))"},
      {"discord-webhook-url", R"((discord(?:app)?\.com/api/webhooks/[0-9]+/[A-Za-z0-9_-]{60,}))"},
      {"telegram-bot-token", R"(\b([0-9]{5,16}:A[a-zA-Z0-9_-]{34})\b)"},
      {"twilio-api-key", R"(\b(SK[0-9a-fA-F]{32})\b)", 3.0},
      {"sendgrid-api-key", R"(\b(SG\.[a-zA-Z0-9_-]{22}\.[a-zA-Z0-9_-]{43})\b)"},
      {"mailgun-api-key", R"(\b(key-[0-9a-f]{32})\b)", 3.0},
      {"mailchimp-api-key", R"(\b([0-9a-f]{32}-us[0-9]{1,2})\b)"},
      {"facebook-access-token", R"(\b(EAA[MC][a-zA-Z0-9]{100,}))"},
      {"twitter-bearer-token", R"((A{22}[A-Za-z0-9%]{80,}))"},
      // Payments and commerce.
      {"stripe-secret-key", R"(\b((?:sk|rk)_(?:test|live|prod)_[0-9a-zA-Z]{10,99})\b)"},
      {"square-access-token", R"(\b((?:EAAA|sq0atp-)[0-9A-Za-z_-]{22,60})\b)"},
      {"square-secret", R"(\b(sq0csp-[0-9A-Za-z_-]{43})\b)"},
      {"braintree-access-token", R"((access_token\$production\$[0-9a-z]{16}\$[0-9a-f]{32}))"},
      {"shopify-token", R"(\b(shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32})\b)"},
      // Observability.
      {"new-relic-user-key", R"(\b(NRAK-[a-zA-Z0-9]{27})\b)"},
      {"dynatrace-token", R"(\b(dt0c01\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{64})\b)"},
      {"grafana-cloud-token", R"(\b(glc_[A-Za-z0-9+/]{32,400}={0,2}))"},
      {"grafana-service-account-token", R"(\b(glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8})\b)"},
      {"sentry-org-token", R"(\b(sntrys_eyJ[a-zA-Z0-9=_+/]{100,}))"},
      {"sentry-user-token", R"(\b(sntryu_[a-f0-9]{64})\b)"},
      // Model and data services.
      {"openai-api-key", R"(\b(sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,}T3BlbkFJ[A-Za-z0-9_-]{20,}))"},
      {"anthropic-api-key", R"(\b(sk-ant-(?:api03|admin01)-[a-zA-Z0-9_-]{93}AA))"},
      {"huggingface-token", R"(\b(hf_[a-zA-Z]{34})\b)"},
      {"prefect-api-key", R"(\b(pnu_[a-zA-Z0-9]{36})\b)"},
      {"readme-api-key", R"(\b(rdme_[a-z0-9]{70})\b)"},
      // Formats rather than services.
      {"jwt", R"(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}))"},
      {"url-password", R"(\b[a-zA-Z][a-zA-Z0-9+.-]{1,20}://[^\s:@/"'`]{1,64}:([^\s:@/"'`]{6,128})@[A-Za-z0-9.-]+)", 3.0},
      {"generic-secret-assignment",
       R"((?i)(?:api[_-]?key|secret[_-]?key|client[_-]?secret|access[_-]?token|auth[_-]?token|password|passwd)["']?\s*[:=]{1,2}>?\s*["']([A-Za-z0-9_+/=.~!@#%^&*-]{12,128})["'])",
       3.5},
  });
  return *rules;
}

}  // namespace norvak::askmate::secretscan
