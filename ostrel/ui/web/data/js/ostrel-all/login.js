// The login window and the password change that the first login requires.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const passwordField = (name, label, inputTestid) => new Ui.TextField({ name, label, password: true, inputTestid });

    // A window that cannot be dismissed, with fields, an error line and one
    // primary button (Enter in a field presses it).
    class PasswordWindow {
        constructor({ title, intro, fields, submitText, submitTestid, testid, header }) {
            this.fields = fields;
            this.error = Ui.el('div.ostrel-form-error', { attrs: { role: 'alert', 'aria-live': 'assertive' } });
            this.window = new Ui.Window({
                title,
                items: [header, intro && Ui.el('p.ostrel-login-intro', { text: intro }), ...fields, this.error].filter(
                    Boolean
                ),
                width: 380,
                modal: true,
                closable: false,
                cls: 'ostrel-login-window',
                testid,
                buttons: [{ text: submitText, primary: true, testid: submitTestid, handler: () => this.onSubmit() }],
            });
            this.submitButton = this.window.getButton(0);
        }

        show() {
            this.window.show();
            this.fields[0].focus();
        }

        // The server answers wrong passwords only after a growing delay, so
        // the wait is shown rather than left to look like a hang.
        setBusy(busy) {
            this.submitButton.setDisabled(busy);
            for (const f of this.fields) f.setDisabled(busy);
            this.window.setBusy(busy, _('Checking the password...'));
        }

        fail(text, field) {
            Ui.text(this.error, text);
            if (field) {
                field.setDisabled(false);
                field.focus();
            }
        }

        clearError() {
            Ui.text(this.error, '');
        }

        close() {
            this.window.close();
        }
    }

    class LoginWindow extends PasswordWindow {
        // `onLogin(password)` runs once the server accepted the password.
        static show(app, onLogin) {
            if (!LoginWindow.current) {
                LoginWindow.current = new LoginWindow(app, onLogin);
                LoginWindow.current.show();
            }
            return LoginWindow.current;
        }

        constructor(app, onLogin) {
            const password = passwordField('password', _('Password'), 'login-password');
            super({
                title: _('Login'),
                header: Ui.el(
                    'div.ostrel-login-logo',
                    {},
                    Ui.el('span.ostrel-logo-mark', { attrs: { 'aria-hidden': 'true' } }),
                    Ui.el('span.ostrel-logo-text', { text: 'Ostrel' })
                ),
                intro: _('Enter the password of the web interface.'),
                fields: [password],
                submitText: _('Login'),
                submitTestid: 'login-submit',
                testid: 'login-window',
            });
            this.app = app;
            this.password = password;
            this.onLogin = onLogin;
        }

        async onSubmit() {
            const password = this.password.getValue();
            if (!password) return this.fail(_('Enter the password.'), this.password);
            this.clearError();
            this.setBusy(true);
            let ok = false;
            try {
                ok = await this.app.client.call('auth.login', password);
            } catch (e) {
                this.setBusy(false);
                return this.fail(Ostrel.errorText(e), this.password);
            }
            this.setBusy(false);
            if (!ok) {
                this.password.setValue('');
                return this.fail(_('You entered an incorrect password.'), this.password);
            }
            if (LoginWindow.current === this) LoginWindow.current = null;
            this.close();
            this.onLogin(password);
        }
    }
    LoginWindow.current = null;

    // Shown after a login while the server still has its first-start
    // password. The password typed at the login is the old one; after a
    // reload with a live session it is asked for again.
    class FirstLoginDialog extends PasswordWindow {
        static show(app, oldPassword) {
            return new Promise((resolve) => new FirstLoginDialog(app, oldPassword, resolve).show());
        }

        constructor(app, oldPassword, resolve) {
            const current = oldPassword ? null : passwordField('current', _('Current password'), 'first-login-current');
            const first = passwordField('new', _('New password'), 'first-login-new');
            const second = passwordField('confirm', _('Confirm password'), 'first-login-confirm');
            for (const f of [first, second]) f.input.autocomplete = 'new-password';
            super({
                title: _('Change Default Password'),
                intro: _('This is your first login. Choose a new password for the web interface.'),
                fields: [current, first, second].filter(Boolean),
                submitText: _('Change Password'),
                submitTestid: 'first-login-submit',
                testid: 'first-login-window',
            });
            this.app = app;
            this.resolve = resolve;
            this.oldPassword = oldPassword;
            this.current = current;
            this.first = first;
            this.second = second;
        }

        async onSubmit() {
            const old = this.current ? this.current.getValue() : this.oldPassword;
            const next = this.first.getValue();
            if (this.current && !old) return this.fail(_('Enter the current password.'), this.current);
            if (!next) return this.fail(_('Enter a new password.'), this.first);
            if (next !== this.second.getValue()) return this.fail(_('The passwords do not match.'), this.second);
            if (next === old) return this.fail(_('The new password must differ from the current one.'), this.first);
            this.clearError();
            this.setBusy(true);
            try {
                const changed = await this.app.client.call('auth.change_password', old, next);
                if (!changed) {
                    this.setBusy(false);
                    return this.fail(_('The current password is wrong.'), this.current || this.first);
                }
                // The server leaves the flag to the page; without this the
                // change would be asked for at every login.
                await this.app.client.call('web.set_config', { first_login: false });
                this.app.config.first_login = false;
            } catch (e) {
                this.setBusy(false);
                if (e.code === Ostrel.RpcError.NOT_AUTHENTICATED) {
                    this.close();
                    this.resolve(false);
                    return;
                }
                return this.fail(Ostrel.errorText(e), this.first);
            }
            this.close();
            Ui.toast(_('Password changed.'), { type: 'info' });
            this.resolve(true);
        }
    }

    Ostrel.LoginWindow = LoginWindow;
    Ostrel.FirstLoginDialog = FirstLoginDialog;
})();
